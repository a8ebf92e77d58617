// The Clipper and Telegram sections of the settings window.
//
// Clipper: the notebook clips go to, the queue of clips waiting with "Send queue" and "Refresh",
// and the clipper's last events. Telegram: the five steps that connect the user's own bot, the
// token field, the connection's status line and its options.
//
// Exports:
//   renderClipperSection()    -> the section's rows
//   renderTelegramSection()   -> the section's rows
//   telegramStatusText(status)   the status line for a Telegram status object (first match wins)
//   TOKEN_SHAPE               the sample of a token's shape shown in step 3 and the empty field
//   BOTFATHER_URL
//
// Commands: clipper_status, clipper_retry, clipper_set_notebook, telegram_status,
// telegram_set_token, telegram_pair, telegram_receive, telegram_set_notebook, telegram_unlink,
// telegram_pull. The bot token is never shown, logged or kept: the field is cleared after every
// save, and the window clears it when the section is left.
import { publish, uiState } from '../core/appContext.js';
import {
  clipperRetry, clipperSetNotebook, clipperStatus, openUrl, telegramPair, telegramPull, telegramReceive,
  telegramSetNotebook, telegramSetToken, telegramStatus, telegramUnlink,
} from '../core/api.js';
import { tr, trMessage } from '../core/i18n.js';
import { errText, fmtDateTime, h, toast } from '../core/uiHelpers.js';
import { groupTitle, row } from './settingsRows.js';

export const BOTFATHER_URL = 'https://t.me/BotFather';
export const TOKEN_SHAPE = '123456789:AA…';
const REASK_AFTER_PAIR_MS = 15000;
const LOG_SHOWN = 50;

function sortedNotebooks(keep = () => true) {
  return [...(uiState.notebooks || [])]
    .filter(keep)
    .sort((a, b) => String(a.name ?? '').localeCompare(String(b.name ?? '')));
}

function notebookSelect(emptyLabel, keep) {
  const select = h('select', { class: 'field set-select' }, h('option', { value: '' }, emptyLabel));
  for (const nb of sortedNotebooks(keep)) select.append(h('option', { value: nb.id }, String(nb.name ?? '')));
  return select;
}

function selectValue(select, id) {
  select.value = id && [...select.options].some((o) => o.value === id) ? id : '';
}

const failed = (error) => `⚠ ${errText(error)}`;

// ---- Clipper ----

export function renderClipperSection() {
  const notebook = notebookSelect(tr('Ask nothing, use Inbox'));
  const queueText = h('span', { class: 'set-text clip-queue' }, tr('Reading…'));
  const log = h('div', { class: 'clip-log' });
  const sendButton = h('button', { type: 'button', class: 'btn secondary clip-send' }, tr('Send queue'));
  const refreshButton = h('button', { type: 'button', class: 'btn secondary clip-refresh' }, tr('Refresh'));

  const showLog = (entries) => {
    const newest = [...(Array.isArray(entries) ? entries : [])].slice(-LOG_SHOWN)
      .sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));
    if (!newest.length) {
      log.replaceChildren(h('div', { class: 'set-hint' }, tr('No events yet')));
      return;
    }
    log.replaceChildren(...newest.map((entry) => h('div', { class: 'clip-log-row' },
      h('span', { class: 'clip-log-at' }, fmtDateTime(Number(entry.at) || 0)),
      h('span', { class: 'clip-log-kind' }, String(entry.kind ?? '')),
      h('span', { class: 'clip-log-text' }, String(entry.text ?? '')))));
  };

  const load = async () => {
    try {
      const status = await clipperStatus();
      selectValue(notebook, status && status.notebook);
      queueText.textContent = tr('{0} clips waiting in the queue', Number(status && status.queued) || 0);
      showLog(status && status.log);
    } catch (error) {
      queueText.textContent = failed(error);
    }
  };

  notebook.addEventListener('change', async () => {
    try {
      await clipperSetNotebook(notebook.value || null);
      toast(tr('✓ Clipper notebook saved'));
    } catch (error) {
      toast(errText(error), 'err');
    }
  });
  sendButton.addEventListener('click', async () => {
    sendButton.disabled = true;
    try {
      const answer = await clipperRetry();
      toast(tr('✓ {0} clips processed, {1} left', Number(answer && answer.processed) || 0, Number(answer && answer.queued) || 0));
      publish('refresh');
    } catch (error) {
      toast(errText(error), 'err');
    }
    sendButton.disabled = false;
    await load();
  });
  refreshButton.addEventListener('click', () => load());
  load();

  return [
    row(tr('Notebook for clips'), notebook),
    groupTitle(tr('Clip queue')),
    row(tr('Queue'), [queueText, sendButton, refreshButton],
      tr('A clip is written to disk first and processed after, so nothing is lost if the app quits.')),
    groupTitle(tr('Clipper log, last 50 events')),
    log,
  ];
}

// ---- Telegram ----

export function telegramStatusText(s) {
  const bot = String(s.bot ?? '');
  if (s.error) return `⚠ ${trMessage(String(s.error))}`;
  if (!s.configured) return tr('Not connected yet: follow the steps above.');
  if (!s.paired) return tr('Bot @{0} is saved. Step 4: press Open my bot and then Start in Telegram.', bot);
  if (s.osync && !s.local && !s.receiverNamed && !s.mainKnown) {
    return tr('No device takes messages now. Press Open my bot on the device that should take them, then Start in Telegram.');
  }
  if (s.osync && !s.local) {
    return tr('ORVIK Sync: messages are taken by the device where you pressed Open my bot and then Start in Telegram, and the notes reach this device through ORVIK Sync. To take messages on this device instead, press Open my bot here and then Start in Telegram.');
  }
  if (s.osync) return tr('✓ Connected: messages you forward to @{0} become notes on this device and reach your other devices through ORVIK Sync.', bot);
  if (!s.synced && !s.local) {
    return tr('Sync is off on this device, so it does not take messages. Turn on sync in Settings → Storage. If this device keeps its notes only here, press Open my bot to take messages on it; do not do this on a copy that opens another device\'s vault folder.');
  }
  if (s.local) return tr('✓ Connected: messages you forward to @{0} become notes in this vault. Sync is off, so they stay on this device.', bot);
  return tr('✓ Connected: messages you forward to @{0} become notes.', bot);
}

function step(number, ...content) {
  return h('li', { class: 'tg-step', value: number }, ...content);
}

export function renderTelegramSection() {
  const line = h('span', { class: 'set-text tg-status' }, tr('Reading…'));
  const token = h('input', { class: 'field tg-token', type: 'password', autocomplete: 'off', spellcheck: false, placeholder: TOKEN_SHAPE });
  const saveButton = h('button', { type: 'button', class: 'btn tg-save' }, tr('Save token'));
  const pairButton = h('button', { type: 'button', class: 'btn secondary tg-pair', disabled: true }, tr('Open my bot'));
  const pullButton = h('button', { type: 'button', class: 'btn secondary tg-pull', hidden: true }, tr('Get messages now'));
  const unlinkButton = h('button', { type: 'button', class: 'btn secondary tg-unlink', hidden: true }, tr('Disconnect'));
  const notebook = notebookSelect(tr('Telegram (default)'), (nb) => String(nb.name ?? '').toLowerCase() !== 'telegram');
  const receive = h('input', { type: 'checkbox', class: 'set-check tg-receive', checked: true });

  const show = (s) => {
    const status = s || {};
    line.textContent = telegramStatusText(status);
    token.placeholder = status.configured ? tr('Token saved; paste a new one to replace it') : TOKEN_SHAPE;
    pairButton.disabled = !status.configured;
    const elsewhere = !!status.osync && !status.local;
    receive.checked = elsewhere ? false : !!status.receiving;
    unlinkButton.hidden = !status.configured;
    pullButton.hidden = !status.configured || elsewhere;
    selectValue(notebook, status.notebook);
  };
  const ask = async () => {
    try {
      show(await telegramStatus());
    } catch (error) {
      line.textContent = failed(error);
    }
  };
  // Actions whose failure is a toast; each answers the status, which is then shown.
  const act = async (call, done) => {
    try {
      show(await call());
      if (done) done();
    } catch (error) {
      toast(errText(error), 'err');
    }
  };

  saveButton.addEventListener('click', async () => {
    saveButton.disabled = true;
    const typed = token.value.trim();
    token.value = '';
    try {
      show(await telegramSetToken(typed));
      toast(tr('✓ Bot connected'));
    } catch (error) {
      line.textContent = failed(error);
    }
    saveButton.disabled = false;
  });
  pairButton.addEventListener('click', async () => {
    try {
      await telegramPair();
      line.textContent = tr('Telegram opened: press Start in the chat with your bot, then come back.');
      setTimeout(() => {
        if (line.isConnected) ask();
      }, REASK_AFTER_PAIR_MS);
    } catch (error) {
      line.textContent = failed(error);
    }
  });
  pullButton.addEventListener('click', async () => {
    pullButton.disabled = true;
    try {
      const answer = await telegramPull();
      const received = Number(answer && answer.received) || 0;
      if (received > 0) {
        toast(tr('✓ {0} messages from Telegram added', received));
        publish('refresh');
      } else {
        toast(tr('No new messages from Telegram'));
      }
    } catch (error) {
      toast(errText(error), 'err');
    }
    pullButton.disabled = false;
    await ask();
  });
  unlinkButton.addEventListener('click', () => act(() => telegramUnlink()));
  receive.addEventListener('change', () => act(() => telegramReceive(receive.checked)));
  notebook.addEventListener('change', () => act(() => telegramSetNotebook(notebook.value || null), () => toast(tr('✓ Telegram notebook saved'))));
  ask();

  const link = h('a', { href: BOTFATHER_URL, class: 'tg-link', rel: 'noopener noreferrer' }, BOTFATHER_URL);
  link.addEventListener('click', (event) => {
    event.preventDefault();
    openUrl(BOTFATHER_URL);
  });
  return [
    h('div', { class: 'set-text set-lead' }, tr('Forward a message or a channel post to your own Telegram bot, and it becomes a note with its pictures, files and a link to the post. The bot is yours. Connect it once: your other devices get the connection through sync. With cloud or server sync, a note goes to your sync first and from there to all your devices. With ORVIK Sync, the device where you last pressed Open my bot takes the messages and passes the notes to your other devices. The manual, section Telegram, has every step with pictures.')),
    groupTitle(tr('Connect in five steps')),
    h('ol', { class: 'tg-steps' },
      step(1, tr('Open this link: Telegram\'s official bot that makes bots for you.'), ' ', link),
      step(2, tr('Send it /newbot, then make up a name for your bot (any) and its address (it must end in bot, for example vedo_notes_bot).')),
      step(3, tr('BotFather answers with a token, a long line like {0} Copy it in Telegram, come back to this window of ORVIK Archive, paste it into the Bot token field just below and press Save token.', TOKEN_SHAPE))),
    row(tr('Bot token'), [token, saveButton],
      tr('Your other devices get the token through sync, so you paste it once. With ORVIK Sync, the device where you press Open my bot takes the messages. Anyone with the token controls the bot, so do not share it.')),
    h('ol', { class: 'tg-steps', start: 4 },
      step(4, tr('Press Open my bot, and in Telegram press Start.'), ' ', pairButton),
      step(5, tr('Done: forward any message or post from any channel or chat to your bot: text, pictures (also several pictures in one post) and files. Each one becomes a note.'))),
    groupTitle(tr('Status')),
    row(tr('Telegram'), [line, pullButton, unlinkButton]),
    row(tr('Notebook'), notebook, tr('Where notes from Telegram go. The Telegram notebook appears with the first message.')),
    row(tr('This device receives messages'), receive,
      tr('With cloud or server sync, every device with ORVIK Archive open takes messages, and a note goes to your sync first and from there to every device. With ORVIK Sync, the device where you last pressed Open my bot takes them and passes the notes on. While ORVIK Archive is closed on the devices that take messages, Telegram keeps them for 24 hours. Turn this off to stop taking messages on this device.')),
  ];
}
