// Reads a newline-delimited JSON body: one JSON value per line, decoded
// incrementally so a character split across chunks stays whole, and a last
// line without its newline still counts.

export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: unknown) => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  const deliver = (line: string) => {
    if (line.trim() !== "") onEvent(JSON.parse(line));
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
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
