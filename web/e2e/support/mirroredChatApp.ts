// The chat interface against the runtime with the fake engine (two models
// installed, see chatApp) that also downloads from the model mirror: Qwen3
// 1.7B (small, for a download that completes) and Qwen3.5 9B (larger, for a
// download slow enough to watch and cancel).

import { startChatApp } from "./chatApp";
import type { ChatApp } from "./chatApp";
import { startMirror } from "./mirror";
import type { Mirror } from "./mirror";

const MiB = 1024 * 1024;

export interface MirroredChatApp extends ChatApp {
  mirror: Mirror;
}

export async function startMirroredChatApp(): Promise<MirroredChatApp> {
  const mirror = await startMirror({
    "qwen3-1.7b-q4": { weights: 2 * MiB },
    "qwen3.5-9b-q4": { weights: 8 * MiB, vision: 1 * MiB },
  });
  const app = await startChatApp({ VELMO_MODEL_MIRROR: mirror.url, VELMO_TEST_CATALOG: mirror.catalogFile });
  return {
    ...app,
    mirror,
    async close() {
      await app.close();
      await mirror.stop();
    },
  };
}
