// The updater's page side: the check answers an update object that holds the native update (and,
// once downloaded, its verified bytes) by id, and drives the download and the install on them.
//
// Exports:
//   check() -> null, or {rid, currentVersion, version, date, body, rawJson, download(onEvent),
//              install(), downloadAndInstall(onEvent), close()}
//     download(onEvent)            downloads and verifies; onEvent gets {event: "Started", data:
//                                  {contentLength}}, {event: "Progress", data: {chunkLength}} and
//                                  {event: "Finished"}; the bytes wait for install()
//     install()                    installs the downloaded bytes (they are consumed)
//     downloadAndInstall(onEvent)  both in one call
//     close()                      drops the native update and bytes still held
import { closeResource, updaterCheck, updaterDownload, updaterDownloadAndInstall, updaterInstall } from '../core/api.js';

export async function check() {
  const found = await updaterCheck();
  if (!found) return null;
  let bytesRid = null;
  let closed = false;
  const update = {
    rid: found.rid,
    currentVersion: found.currentVersion,
    version: found.version,
    date: found.date ?? null,
    body: found.body ?? null,
    rawJson: found.rawJson,
    async download(onEvent) {
      const rid = await updaterDownload(found.rid, onEvent);
      // A second download replaces the bytes of the first.
      if (bytesRid !== null) await closeResource(bytesRid).catch(() => {});
      bytesRid = rid;
    },
    async install() {
      if (bytesRid === null) throw new Error(`the update ${found.version} was not downloaded`);
      const rid = bytesRid;
      await updaterInstall(found.rid, rid);
      // Installing consumes the bytes.
      bytesRid = null;
    },
    async downloadAndInstall(onEvent) {
      await updaterDownloadAndInstall(found.rid, onEvent);
    },
    async close() {
      if (closed) return;
      closed = true;
      const held = [bytesRid, found.rid].filter((rid) => rid !== null && rid !== undefined);
      bytesRid = null;
      for (const rid of held) await closeResource(rid).catch(() => {});
    },
  };
  return update;
}
