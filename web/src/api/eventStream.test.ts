import { describe, expect, it } from "vitest";
import { readEventStream } from "./eventStream";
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

  it("fails on a line that is not JSON, after delivering the lines before it", async () => {
    const events: unknown[] = [];
    const reading = readEventStream(chunkedBody(['{"a":1}\nnot json\n{"b":2}\n']), (event) => events.push(event));
    await expect(reading).rejects.toThrow(SyntaxError);
    expect(events).toEqual([{ a: 1 }]);
  });

  it("fails with the callback's own failure", async () => {
    const reading = readEventStream(chunkedBody(['{"a":1}\n{"b":2}\n']), () => {
      throw new Error("停止");
    });
    await expect(reading).rejects.toThrow("停止");
  });
});
