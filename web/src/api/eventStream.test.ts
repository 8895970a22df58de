import { describe, expect, it } from "vitest";
import { readEventStream } from "./eventStream";
import { kConnectFailedMessage, onReachability } from "./reachability";
import { kUnreadableAnswerMessage } from "./request";
import { chunkedBody } from "../test/fakeFetch";

async function eventsOf(pieces: (string | Uint8Array)[]): Promise<unknown[]> {
  const events: unknown[] = [];
  await readEventStream(chunkedBody(pieces), (event) => events.push(event));
  return events;
}

describe("readEventStream", () => {
  const cases: { name: string; pieces: string[]; events: unknown[] }[] = [
    { name: "two objects separated by a blank line", pieces: ['{"a":1}\n\n{"b":2}\n'], events: [{ a: 1 }, { b: 2 }] },
    { name: "last line without its newline", pieces: ['{"a":1}\n{"b":2}'], events: [{ a: 1 }, { b: 2 }] },
    { name: "a line split across chunks", pieces: ['{"type":"mes', 'sage"}\n{"x"', ":3}\n"], events: [{ type: "message" }, { x: 3 }] },
    { name: "carriage returns and blank whitespace lines", pieces: ['{"a":1}\r\n   \r\n{"b":2}\r\n'], events: [{ a: 1 }, { b: 2 }] },
    { name: "an empty body", pieces: [], events: [] },
  ];
  for (const { name, pieces, events } of cases) {
    it(name, async () => expect(await eventsOf(pieces)).toEqual(events));
  }

  it("decodes a character split across two chunks whole", async () => {
    const bytes = new TextEncoder().encode('{"content":"你好"}\n');
    const cut = 14; // inside the three bytes of 你
    expect(await eventsOf([bytes.slice(0, cut), bytes.slice(cut)])).toEqual([{ content: "你好" }]);
  });

  it("fails in Chinese on a line that is not JSON, after delivering the lines before it", async () => {
    const events: unknown[] = [];
    const reading = readEventStream(chunkedBody(['{"a":1}\nnot json\n{"b":2}\n']), (event) => events.push(event));
    await expect(reading).rejects.toThrow(kUnreadableAnswerMessage);
    expect(events).toEqual([{ a: 1 }]);
  });

  it("a connection lost while reading fails with the connection message and is reported", async () => {
    const reports: (string | null)[] = [];
    const stopListening = onReachability((failure) => reports.push(failure?.message ?? null));
    let pulls = 0;
    const body = new ReadableStream<Uint8Array>({
      pull(stream) {
        if (pulls++ === 0) stream.enqueue(new TextEncoder().encode('{"a":1}\n'));
        else stream.error(new TypeError("network error"));
      },
    });
    const events: unknown[] = [];
    await expect(readEventStream(body, (event) => events.push(event))).rejects.toThrow(kConnectFailedMessage);
    stopListening();
    expect(events).toEqual([{ a: 1 }]);
    expect(reports).toEqual([kConnectFailedMessage]);
  });

  it("a cancelled read keeps the abort failure", async () => {
    const body = new ReadableStream<Uint8Array>({
      start: (stream) => stream.error(new DOMException("The operation was aborted.", "AbortError")),
    });
    await expect(readEventStream(body, () => undefined)).rejects.toMatchObject({ name: "AbortError" });
  });

  it("fails with the callback's own failure", async () => {
    const reading = readEventStream(chunkedBody(['{"a":1}\n{"b":2}\n']), () => {
      throw new Error("停止");
    });
    await expect(reading).rejects.toThrow("停止");
  });
});
