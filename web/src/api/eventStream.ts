// Reads a newline-delimited JSON body: one JSON value per line, decoded
// incrementally so a character split across chunks stays whole, and a last
// line without its newline still counts. A connection lost while reading, or
// a line that is not JSON, fails in the user's words; a cancelled read keeps
// the platform's abort failure, by which callers recognise their own cancel.

import { isAbort } from "../lib/errors";
import { connectionLost, unreachable } from "./reachability";
import { kUnreadableAnswerMessage } from "./request";

export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: unknown) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  const deliver = (line: string) => {
    if (line.trim() !== "") onEvent(parseLine(line));
  };
  try {
    for (;;) {
      const { done, value } = await readChunk(reader);
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split("\n");
      buffer = lines.pop() ?? "";
      lines.forEach(deliver);
    }
    buffer += decoder.decode();
    deliver(buffer);
  } catch (failure) {
    await reader.cancel().catch(() => undefined);
    throw failure;
  } finally {
    reader.releaseLock();
  }
}

async function readChunk(reader: ReadableStreamDefaultReader<Uint8Array>) {
  try {
    return await reader.read();
  } catch (failure) {
    if (isAbort(failure)) throw failure;
    unreachable(connectionLost());
  }
}

function parseLine(line: string): unknown {
  try {
    return JSON.parse(line);
  } catch {
    throw new Error(kUnreadableAnswerMessage);
  }
}
