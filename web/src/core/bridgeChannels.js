// Channels and the native objects a page holds, as the bridge (api.js) offers them, with the
// updater plug-in's calls that use them. A command's channel argument is {channel: <id>}; the back
// end sends each message as the event "vessa://channel" with {id, message} to the calling window
// only, in order. api.js exports these names as its own; other modules import them there.
//
// Exports: openChannel, closeResource, updaterCheck, updaterDownload, updaterInstall,
// updaterDownloadAndInstall
import { shell } from './bridgeBase.js';

function shellCall(name, args) {
  if (!shell) return Promise.reject(new Error(`${name} needs the program`));
  return new Promise((resolve) => resolve(shell.invoke(name, args === undefined ? {} : args)));
}

// A channel carries a command's messages to the page: the back end sends each one as the event
// "vessa://channel" with {id, message} to the calling window only, in order. One listener serves
// every channel of the page; a channel gets its messages until it is closed.
const CHANNEL_EVENT = 'vessa://channel';
const channels = new Map();
let nextChannelId = 1;
let channelListener = null;

function listenChannels() {
  if (!channelListener) {
    channelListener = Promise.resolve(shell.listen(CHANNEL_EVENT, (e) => {
      const payload = e ? e.payload : undefined;
      const deliver = payload && channels.get(payload.id);
      if (deliver) deliver(payload.message);
    })).catch((err) => {
      channelListener = null;
      throw err;
    });
  }
  return channelListener;
}

// Opens a channel whose messages go to onMessage; answers {id, arg, close}: `arg` is what a
// command takes as its channel argument, `close` stops the deliveries.
export async function openChannel(onMessage) {
  if (!shell) throw new Error('channels need the program');
  await listenChannels();
  const id = nextChannelId++;
  channels.set(id, typeof onMessage === 'function' ? onMessage : () => {});
  return { id, arg: { channel: id }, close: () => { channels.delete(id); } };
}

// Drops a native object the page holds by id (an update found by a check, downloaded bytes).
export function closeResource(rid) {
  return shellCall('plugin:resources|close', { rid });
}

// Runs a command with a channel of its own for its messages; the channel closes when it settles.
async function withChannel(onMessage, call) {
  const channel = await openChannel(onMessage);
  try {
    return await call(channel.arg);
  } finally {
    channel.close();
  }
}

// Asks the update servers: null, or {rid, currentVersion, version, date, body, rawJson}.
// `options` may hold headers ([name, value] pairs), timeout (ms), proxy and target.
export function updaterCheck(options) {
  return shellCall('plugin:updater|check', options || {});
}

// Downloads and verifies the update `rid`; onEvent gets {event: "Started", data: {contentLength}},
// {event: "Progress", data: {chunkLength}} and {event: "Finished"}. Answers the id of the bytes.
export function updaterDownload(rid, onEvent, options) {
  return withChannel(onEvent, (channel) => shellCall('plugin:updater|download', { ...(options || {}), rid, onEvent: channel }));
}

// Installs the downloaded bytes of the update; answers null.
export function updaterInstall(updateRid, bytesRid, restartAfterInstall = false) {
  return shellCall('plugin:updater|install', { updateRid, bytesRid, restartAfterInstall });
}

// Downloads, verifies and installs in one call, with the download's messages on onEvent.
export function updaterDownloadAndInstall(rid, onEvent, options) {
  return withChannel(onEvent, (channel) =>
    shellCall('plugin:updater|download_and_install', { ...(options || {}), rid, onEvent: channel }));
}
