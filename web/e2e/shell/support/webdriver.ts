// A small W3C WebDriver client for WebKitWebDriver, which drives the shell's
// own web view: the driver starts the shell binary with the given arguments
// and the shell hands it its view.

const kRequestTimeoutMs = 30_000;

export class WebDriverError extends Error {}

export class Session {
  constructor(
    private readonly driverUrl: string,
    readonly id: string,
  ) {}

  async command(method: string, path: string, body?: unknown): Promise<unknown> {
    return driverRequest(this.driverUrl, method, `/session/${this.id}${path}`, body);
  }

  /** Runs a function body in the page; `arguments` holds args. */
  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.command("POST", "/execute/sync", { script, args }) as Promise<T>;
  }

  /** Runs an async function body; it ends by calling arguments[arguments.length - 1](value). */
  executeAsync<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.command("POST", "/execute/async", { script, args }) as Promise<T>;
  }

  /** The first element matching a CSS selector; its WebDriver id. */
  async findElement(selector: string): Promise<string> {
    const found = (await this.command("POST", "/element", { using: "css selector", value: selector })) as Record<string, string>;
    return Object.values(found)[0];
  }

  /** A click with the primary button at the element's centre, as a user makes it. */
  async click(element: string): Promise<void> {
    await this.command("POST", `/element/${element}/click`, {});
  }

  /** Types text into an element as key presses ("\uE007" is Enter). */
  async sendKeys(element: string, text: string): Promise<void> {
    await this.command("POST", `/element/${element}/value`, { text });
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from((await this.command("GET", "/screenshot")) as string, "base64");
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.command("GET", "/window/rect") as Promise<{ x: number; y: number; width: number; height: number }>;
  }

  setWindowRect(width: number, height: number): Promise<unknown> {
    return this.command("POST", "/window/rect", { width, height });
  }

  async closeWindow(): Promise<void> {
    await this.command("DELETE", "/window").catch(() => undefined);
  }

  async end(): Promise<void> {
    await driverRequest(this.driverUrl, "DELETE", `/session/${this.id}`).catch(() => undefined);
  }
}

export async function newSession(driverUrl: string, binary: string, args: string[]): Promise<Session> {
  const answer = (await driverRequest(driverUrl, "POST", "/session", {
    capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
  })) as { sessionId: string };
  return new Session(driverUrl, answer.sessionId);
}

async function driverRequest(driverUrl: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const response = await fetch(`${driverUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(kRequestTimeoutMs),
  });
  const answer = (await response.json()) as { value: unknown };
  if (!response.ok) {
    const failure = answer.value as { error?: string; message?: string };
    throw new WebDriverError(`${method} ${path}: ${failure?.error ?? response.status} ${failure?.message ?? ""}`);
  }
  return answer.value;
}
