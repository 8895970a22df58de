// The chat page while a long answer streams in, traced in Chromium: the
// longest main-thread task, the share of animation frames shown on time, and
// main-thread busy time, against a plain <pre> that appends the same answer
// stream from the same runtime in the same browser (the floor). Then opening a
// chat of 500 messages: its longest task.

import { chmodSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchChromium, root, runCleanups, serveSite, startRuntime, temporaryDir } from "../support/web.mjs";

const runtimeBin = process.argv[2];

const kPieces = 4000;
const kPiecesPerSecond = 200;
const kOpenedMessages = 500;
const kFrameMs = 1000 / 60;

// ---------------------------------------------------------------- the answer

const kAnswerUnit = [
  "## 本地推理的要点\n\n",
  "本地模型在你的电脑上运行，**不上传任何数据**。下面是一段示例代码：\n\n",
  "```python\nimport json\n\ndef load(path):\n    with open(path, encoding=\"utf-8\") as f:\n        return json.load(f)\n```\n\n",
  "| 项目 | 本地 | 云端 |\n|---|---|---|\n| 隐私 | 数据不离开电脑 | 上传到服务器 |\n| 速度 | 取决于硬件 | 取决于网络 |\n\n",
  "- 第一点：模型文件只需下载一次\n- 第二点：回答可以随时停止\n\n",
].join("");

/** The answer as kPieces pieces of about four characters. */
function answerPieces() {
  const characters = Array.from(kAnswerUnit.repeat(Math.ceil((kPieces * 4) / Array.from(kAnswerUnit).length) + 1));
  return Array.from({ length: kPieces }, (_, index) => characters.slice(index * 4, index * 4 + 4).join(""));
}

// ------------------------------------------------------------- the processes

/** The floor: the same answer stream appended to one text node, nothing else. */
const floorPage = `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"></head>
<body style="margin:0;font:14px/1.75 sans-serif"><pre id="out" style="white-space:pre-wrap;margin:0;padding:16px"></pre>
<script>
const out = document.getElementById("out");
const text = out.appendChild(document.createTextNode(""));
window.start = async (question, model) => {
  const base = window.__VELMO_DEV_RUNTIME__;
  const headers = { "Content-Type": "application/json" };
  const chat = await (await fetch(base + "/v1/chats", { method: "POST", headers, body: JSON.stringify({ model }) })).json();
  const response = await fetch(base + "/v1/chats/" + chat.id + "/messages", {
    method: "POST", headers, body: JSON.stringify({ content: question, model, attachments: [] }),
  });
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    buffer += decoder.decode(value, { stream: true });
    const lines = buffer.split("\\n");
    buffer = lines.pop();
    for (const line of lines) {
      if (!line.trim()) continue;
      const event = JSON.parse(line);
      if (event.type === "message") text.appendData(event.content);
    }
  }
  window.__done = true;
};
</script></body></html>`;

/** The fake engine behind a wrapper; `answer` sets what the next completion streams. */
function fakeEngine() {
  const dir = temporaryDir("velmo-bench-engine-");
  const bin = join(dir, "llama-server");
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  writeFileSync(
    bin,
    `#!/bin/sh\nexport FAKE_ENGINE_COMPLETION_FILE='${join(dir, "completion.json")}'\n` +
      `exec ${python} '${join(root, "tools/fake-engine/fake_engine.py")}' "$@"\n`,
  );
  chmodSync(bin, 0o755);
  return { bin, answer: (completion) => writeFileSync(join(dir, "completion.json"), JSON.stringify(completion)) };
}

function startRuntimeWith(origin, engineBin) {
  return startRuntime(runtimeBin, origin, {
    env: { VELMO_LLAMA_SERVER: engineBin },
    prepare(home) {
      mkdirSync(join(home, "models"), { mode: 0o700 });
      writeFileSync(join(home, "models", "Qwen3.5-4B-Q4_K_M.gguf"), "gguf");
    },
  });
}

const kModel = "qwen3.5-4b-q4";

async function runtimeJson(runtimeUrl, path, body) {
  const response = await fetch(runtimeUrl + path, {
    method: body ? "POST" : "GET",
    headers: { "Content-Type": "application/json" },
    body: body ? JSON.stringify(body) : undefined,
  });
  return body && path.endsWith("/messages") ? response.text() : response.json();
}

// ------------------------------------------------------------------- tracing

/** Runs action while Chromium traces the page; gives the page's main-thread tasks in ms. */
async function traced(page, action) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  await cdp.send("Tracing.start", {
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline"] },
    transferMode: "ReportEvents",
  });
  await action();
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  if (process.env.VELMO_BENCH_TRACE_DIR) {
    writeFileSync(join(process.env.VELMO_BENCH_TRACE_DIR, `trace-${Date.now()}.json`), JSON.stringify(events));
  }
  return mainThreadTasks(events);
}

/** Top-level tasks of the renderer main thread that did the most work (the page's). */
function mainThreadTasks(events) {
  const mains = new Set(
    events
      .filter((event) => event.ph === "M" && event.name === "thread_name" && event.args?.name === "CrRendererMain")
      .map((event) => `${event.pid}:${event.tid}`),
  );
  const byThread = new Map();
  for (const event of events) {
    const key = `${event.pid}:${event.tid}`;
    if (event.ph !== "X" || event.name !== "RunTask" || !mains.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(event.dur / 1000);
  }
  const total = (tasks) => tasks.reduce((sum, duration) => sum + duration, 0);
  return [...byThread.values()].sort((a, b) => total(b) - total(a))[0] ?? [];
}

/** Records animation frame times from now until window.__stopFrames(). */
function recordFrames() {
  window.__frameTimes = [];
  let running = true;
  const tick = (time) => {
    window.__frameTimes.push(time);
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  window.__stopFrames = () => (running = false);
}

async function frameIntervals(page) {
  const times = await page.evaluate(() => {
    window.__stopFrames();
    return window.__frameTimes;
  });
  return times.slice(1).map((time, index) => time - times[index]);
}

function summarise(tasks, intervals) {
  const busy = tasks.reduce((sum, duration) => sum + duration, 0);
  // A frame is on time when the next one follows at the next display refresh.
  const onTime = intervals.filter((interval) => interval < kFrameMs * 1.5).length;
  return {
    busy,
    longest: tasks.reduce((most, task) => Math.max(most, task), 0),
    over50: tasks.filter((duration) => duration > 50).length,
    onTimeShare: intervals.length ? onTime / intervals.length : 0,
    frames: intervals.length,
  };
}

// ----------------------------------------------------------------- measuring

async function openPage(context, url, runtimeUrl) {
  const page = await context.newPage();
  await page.addInitScript((address) => (window.__VELMO_DEV_RUNTIME__ = address), runtimeUrl);
  await page.goto(url);
  return page;
}

async function measureChatPage(context, origin, runtimeUrl, fullText) {
  const page = await openPage(context, `${origin}/#/`, runtimeUrl);
  await page.getByPlaceholder("输入问题…").fill("请详细介绍本地推理");
  await page.evaluate(recordFrames);
  const tasks = await traced(page, async () => {
    await page.keyboard.press("Enter");
    await page.waitForFunction(
      (length) => {
        const answers = document.querySelectorAll("article.message.assistant .markdown");
        const last = answers[answers.length - 1];
        return document.querySelector(".send-button:not(.stop)") && last && last.textContent.length >= length;
      },
      Math.floor(fullText.replace(/[#*|`\-\n]/g, "").length * 0.9),
      { polling: 500, timeout: 120_000 },
    );
  });
  const result = summarise(tasks, await frameIntervals(page));
  await page.close();
  return result;
}

async function measureFloor(context, origin, runtimeUrl) {
  const page = await openPage(context, `${origin}/floor.html`, runtimeUrl);
  await page.evaluate(recordFrames);
  const tasks = await traced(page, async () => {
    await page.evaluate((model) => void window.start("请详细介绍本地推理", model), kModel);
    await page.waitForFunction(() => window.__done === true, null, { polling: 500, timeout: 120_000 });
  });
  const result = summarise(tasks, await frameIntervals(page));
  await page.close();
  return result;
}

/** A chat of 500 messages, asked through the runtime with the engine answering at once. */
async function longChat(runtimeUrl, engine) {
  engine.answer({ content: [kAnswerUnit] });
  const chat = await runtimeJson(runtimeUrl, "/v1/chats", { model: kModel });
  for (let index = 0; index < kOpenedMessages / 2; index++) {
    await runtimeJson(runtimeUrl, `/v1/chats/${chat.id}/messages`, { content: `第 ${index + 1} 个问题`, model: kModel, attachments: [] });
  }
  return chat.id;
}

/** Opens the chat, then scrolls up through it until all of its messages are drawn. */
async function measureOpening(context, origin, runtimeUrl, chatId) {
  const page = await openPage(context, `${origin}/#/`, runtimeUrl);
  await page.getByPlaceholder("输入问题…").waitFor();
  const opening = await traced(page, async () => {
    await page.evaluate((id) => (location.hash = `#/c/${id}`), chatId);
    await page.locator("article.message").first().waitFor();
    await page.waitForTimeout(500);
  });
  const scrolling = await traced(page, async () => {
    await page.evaluate(async (count) => {
      const list = document.querySelector(".messages");
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      while (document.querySelectorAll("article.message").length < count) {
        list.scrollTop -= 400;
        await frame();
      }
    }, kOpenedMessages);
  });
  await page.close();
  // A loop, not Math.max(...tasks): a long trace has more tasks than a call takes arguments.
  const longest = (tasks) => tasks.reduce((most, task) => Math.max(most, task), 0);
  return { opening: longest(opening), scrolling: longest(scrolling) };
}

const ms = (value) => `${value.toFixed(1)} ms`;
const percent = (value) => `${(value * 100).toFixed(1)} %`;

try {
  const origin = await serveSite({ "/floor.html": ["text/html", floorPage] });
  const engine = fakeEngine();
  const runtimeUrl = await startRuntimeWith(origin, engine.bin);
  const pieces = answerPieces();
  engine.answer({ content: pieces, delay_ms: 1000 / kPiecesPerSecond });

  const context = await launchChromium();

  const floor = await measureFloor(context, origin, runtimeUrl);
  const velmo = await measureChatPage(context, origin, runtimeUrl, pieces.join(""));
  const chatId = await longChat(runtimeUrl, engine);
  const opening = await measureOpening(context, origin, runtimeUrl, chatId);

  console.log(`streaming ${kPieces} pieces at ${kPiecesPerSecond} per second into one answer (code blocks, tables, lists)`);
  for (const [name, s] of [["velmo chat page", velmo], ["floor (<pre> append)", floor]]) {
    console.log(`  ${name.padEnd(22)} main-thread busy ${ms(s.busy)}; longest task ${ms(s.longest)} (${s.over50} over 50 ms); frames on time ${percent(s.onTimeShare)} of ${s.frames}`);
  }
  const ratio = velmo.busy / floor.busy;
  console.log(`  ratio velmo/floor (main-thread busy time): ${ratio.toFixed(2)} (goal at most 2: ${ratio <= 2 ? "met" : "NOT met"})`);
  console.log(`  goal no task over 50 ms: ${velmo.over50 === 0 ? "met" : "NOT met"}; goal 95 % of frames on time: ${velmo.onTimeShare >= 0.95 ? "met" : "NOT met"}`);
  console.log(`opening a chat of ${kOpenedMessages} messages: longest task ${ms(opening.opening)}; scrolling up through all of them: longest task ${ms(opening.scrolling)} (goal no task over 100 ms: ${Math.max(opening.opening, opening.scrolling) <= 100 ? "met" : "NOT met"})`);
} finally {
  await runCleanups();
}
