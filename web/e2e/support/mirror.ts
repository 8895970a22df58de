// The model mirror test double with small generated model files, and the
// catalog override that makes the runtime expect exactly those files.

import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startProcess, tempDir, waitForLine } from "./processes";

const mirrorScript = fileURLToPath(new URL("../../../tools/model-mirror/model_mirror.py", import.meta.url));

/** Where the mirror serves each file: <publisher>/<repository>/resolve/<revision>/<remote file>. */
const kRemoteFiles: Record<string, { weights: string; vision?: string }> = {
  "qwen3-1.7b-q4": {
    weights: "ggml-org/Qwen3-1.7B-GGUF/resolve/daeb8e2d528a760970442092f6bf1e55c3b659eb/Qwen3-1.7B-Q4_K_M.gguf",
  },
  "qwen3.5-4b-q4": {
    weights: "unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/Qwen3.5-4B-Q4_K_M.gguf",
    vision: "unsloth/Qwen3.5-4B-GGUF/resolve/e87f176479d0855a907a41277aca2f8ee7a09523/mmproj-BF16.gguf",
  },
  "qwen3.5-9b-q4": {
    weights: "unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/Qwen3.5-9B-Q4_K_M.gguf",
    vision: "unsloth/Qwen3.5-9B-GGUF/resolve/3885219b6810b007914f3a7950a8d1b469d598a5/mmproj-BF16.gguf",
  },
};

export interface Mirror {
  url: string;
  catalogFile: string;
  /** Throttles every response body to about this many bytes per second (0: unthrottled). */
  setRate(bytesPerSecond: number): Promise<void>;
  /** Throttles all response bodies together to about this many bytes per second (0: unthrottled). */
  setTotalRate(bytesPerSecond: number): Promise<void>;
  /** Replaces the fault rules (see tools/model-mirror/model_mirror.py); none: serve normally. */
  setFaults(rules: object[]): Promise<void>;
  stop(): Promise<void>;
}

/** Generates files of the given sizes for the listed models and serves them. */
export async function startMirror(sizes: Record<string, { weights: number; vision?: number }>): Promise<Mirror> {
  const root = tempDir("velmo-e2e-mirror-");
  const overrides: Record<string, Record<string, number | string>> = {};
  for (const [modelId, size] of Object.entries(sizes)) {
    const remote = kRemoteFiles[modelId];
    overrides[modelId] = {};
    for (const part of ["weights", "vision"] as const) {
      const bytes = size[part];
      const path = remote[part];
      if (!bytes || !path) continue;
      const content = randomBytes(bytes);
      mkdirSync(dirname(join(root.path, path)), { recursive: true });
      writeFileSync(join(root.path, path), content);
      const digest = createHash("sha256").update(content).digest("hex");
      const prefix = part === "weights" ? "" : "vision_";
      overrides[modelId][`${prefix}size`] = bytes;
      overrides[modelId][`${prefix}sha256`] = digest;
    }
  }
  const catalogFile = join(root.path, "catalog.json");
  writeFileSync(catalogFile, JSON.stringify(overrides));

  const started = startProcess("python3", [mirrorScript, "--root", root.path, "--port", "0"], {});
  const [, port] = await waitForLine(started, /listening on (\d+)/);
  const url = `http://127.0.0.1:${port}`;
  const control = async (settings: object) => {
    await fetch(`${url}/_control`, { method: "POST", body: JSON.stringify(settings) });
  };
  return {
    url,
    catalogFile,
    setRate: (bytesPerSecond) => control({ rate: bytesPerSecond }),
    setTotalRate: (bytesPerSecond) => control({ total_rate: bytesPerSecond }),
    setFaults: (rules) => control({ clear_faults: true, faults: rules }),
    async stop() {
      await started.stop();
      root.remove();
    },
  };
}
