// Video cards in the text: a link (or a bare address) to a video of the video service gets a card
// right after it with "▶", "Play here" and the video id; pressing it puts a player frame there.
//
// Exports:
//   videoReference(address)   {id, start} of a video address, else null
//   startSeconds(value)       seconds of a `t`/`start` value ("90", "1h2m3s", "2m"); 0 when unreadable
//   embedAddress(id, start)   the privacy-enhanced embed address (autoplay on, related videos off)
//   watchAddress(id, start)   the video's watch page
//   loopbackPlayer(port, id, start)   the clipper server's player page on 127.0.0.1
//   createYoutubePlayers({clipperStatus, openOutside}) -> {extension, played}
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { clipperStatus as clipperStatusCommand } from '../core/api.js';
import { tr } from '../core/i18n.js';
import { h } from '../core/uiHelpers.js';
import { openAddress } from './noteSurroundings.js';

const ID_RE = /^[A-Za-z0-9_-]{11}$/;
const MAIN_HOST = /^(?:www\.|m\.|music\.)?youtube\.com$/i;
const SHORT_HOST = /^youtu\.be$/i;
const PATH_KINDS = new Set(['embed', 'shorts', 'live', 'v']);
const EMBED_ORIGIN = 'https://www.youtube-nocookie.com';

export function startSeconds(value) {
  const text = String(value ?? '').trim();
  if (/^\d+$/.test(text)) return Number(text);
  const match = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/i.exec(text);
  if (!text || !match) return 0;
  return Number(match[1] || 0) * 3600 + Number(match[2] || 0) * 60 + Number(match[3] || 0);
}

export function videoReference(address) {
  const text = String(address ?? '').trim();
  if (!/^(?:https?:\/\/)?(?:[a-z.]*youtube\.com|youtu\.be)\//i.test(text)) return null;
  let url;
  try {
    url = new URL(/^https?:\/\//i.test(text) ? text : `https://${text}`);
  } catch {
    return null;
  }
  if (!/^https?:$/.test(url.protocol)) return null;
  const segments = url.pathname.split('/').filter(Boolean);
  let id = null;
  if (SHORT_HOST.test(url.hostname)) id = segments[0] || null;
  else if (MAIN_HOST.test(url.hostname)) {
    if (segments[0] === 'watch') id = url.searchParams.get('v');
    else if (PATH_KINDS.has(segments[0])) id = segments[1] || null;
  }
  if (!id || !ID_RE.test(id)) return null;
  const start = startSeconds(url.searchParams.get('t') ?? url.searchParams.get('start') ?? '');
  return { id, start };
}

export function embedAddress(id, start = 0) {
  const params = new URLSearchParams({ autoplay: '1', rel: '0' });
  if (start > 0) params.set('start', String(start));
  return `${EMBED_ORIGIN}/embed/${encodeURIComponent(id)}?${params}`;
}

export function watchAddress(id, start = 0) {
  return `https://www.youtube.com/watch?v=${encodeURIComponent(id)}${start > 0 ? `&t=${start}s` : ''}`;
}

export function loopbackPlayer(port, id, start = 0) {
  return `http://127.0.0.1:${Number(port)}/yt?v=${encodeURIComponent(id)}${start > 0 ? `&t=${start}` : ''}`;
}

const playersKey = new PluginKey('youtubePlayers');

function referencesIn(doc) {
  const found = [];
  doc.descendants((node, pos) => {
    if (!node.isText) return true;
    const link = node.marks.find((mark) => mark.type.name === 'link');
    const ref = (link && videoReference(link.attrs.href)) || videoReference(node.text);
    if (ref) found.push({ ...ref, pos: Math.min(pos + node.nodeSize, doc.content.size) });
    return false;
  });
  return found;
}

export function createYoutubePlayers({ clipperStatus = clipperStatusCommand, openOutside = openAddress } = {}) {
  const played = new Set();

  function player(card, ref) {
    const frame = h('iframe', {
      class: 'yt-frame',
      src: embedAddress(ref.id, ref.start),
      allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen',
      allowfullscreen: true,
      title: ref.id,
    });
    const watch = watchAddress(ref.id, ref.start);
    const outside = h('a', { class: 'yt-outside', href: watch, onclick: (event) => {
      event.preventDefault();
      openOutside(watch);
    } }, tr('Open on YouTube'));
    card.replaceChildren(frame, outside);
    card.classList.add('playing');
    Promise.resolve()
      .then(() => clipperStatus())
      .then((status) => {
        if (status && status.running && status.port) frame.src = loopbackPlayer(status.port, ref.id, ref.start);
      })
      .catch(() => {});
  }

  function cardFor(ref) {
    const card = h('span', { class: 'yt-card', contenteditable: 'false', 'data-video': ref.id });
    if (played.has(ref.id)) {
      player(card, ref);
      return card;
    }
    const play = h('button', {
      type: 'button', class: 'yt-play', 'data-noicon': '',
      onmousedown: (event) => event.preventDefault(),
      onclick: (event) => {
        event.preventDefault();
        played.add(ref.id);
        player(card, ref);
      },
    }, '▶', h('span', { class: 'yt-label' }, tr('Play here')));
    card.append(play, h('span', { class: 'yt-id' }, ref.id));
    return card;
  }

  function decorate(doc) {
    const list = referencesIn(doc).map((ref) => Decoration.widget(ref.pos, () => cardFor(ref), {
      side: 1, key: `yt-${ref.id}-${ref.start}`, ignoreSelection: true, stopEvent: () => true,
    }));
    return list.length ? DecorationSet.create(doc, list) : DecorationSet.empty;
  }

  const extension = Extension.create({
    name: 'youtubePlayers',
    addProseMirrorPlugins() {
      return [new Plugin({
        key: playersKey,
        state: {
          init: (config, editorState) => decorate(editorState.doc),
          apply: (tr, set) => (tr.docChanged ? decorate(tr.doc) : set),
        },
        props: { decorations: (editorState) => playersKey.getState(editorState) },
      })];
    },
  });

  return { extension, played };
}
