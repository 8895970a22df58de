// The scripted fake llama-server (tools/fake-engine) behind a wrapper that
// carries its files. The answer of the next completion can be changed at any
// time.

import { chmodSync, existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { tempDir } from "./processes";

const fakeEngineScript = fileURLToPath(new URL("../../../tools/fake-engine/fake_engine.py", import.meta.url));
const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

/** One answer of the fake engine (see tools/fake-engine/fake_engine.py). */
export interface Completion {
  reasoning?: string[];
  content?: string[];
  delay_ms?: number;
  status?: number;
  body?: string;
  events?: (string | object)[];
  done?: boolean;
  then?: "close" | "hang" | "die";
}

export interface FakeEngine {
  bin: string;
  answer(completion: Completion): void;
  /** The completion request bodies the engine received, in order. */
  requests(): { messages: { role: string; content: unknown }[] }[];
  remove(): void;
}

export function createFakeEngine(script: object = {}): FakeEngine {
  const dir = tempDir("velmo-e2e-engine-");
  const file = (name: string) => join(dir.path, name);
  writeFileSync(file("script.json"), JSON.stringify(script));
  const bin = file("llama-server");
  writeFileSync(
    bin,
    [
      "#!/bin/sh",
      `export FAKE_ENGINE_SCRIPT='${file("script.json")}'`,
      `export FAKE_ENGINE_REQUESTS_FILE='${file("requests.jsonl")}'`,
      `export FAKE_ENGINE_COMPLETION_FILE='${file("completion.json")}'`,
      `exec ${python} '${fakeEngineScript}' "$@"`,
      "",
    ].join("\n"),
  );
  chmodSync(bin, 0o755);
  return {
    bin,
    answer: (completion) => writeFileSync(file("completion.json"), JSON.stringify(completion)),
    requests: () =>
      existsSync(file("requests.jsonl"))
        ? readFileSync(file("requests.jsonl"), "utf8")
            .split("\n")
            .filter(Boolean)
            .map((line) => JSON.parse(line))
        : [],
    remove: dir.remove,
  };
}
