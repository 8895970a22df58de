// One operation per runtime route. Pages and stores call these; none of them
// builds a URL or a header itself.

import { nonEmptyText } from "../lib/text";
import { readEventStream } from "./eventStream";
import { readBytes, readJson, runtimeRequest } from "./request";
import type {
  AnswerEventCallback,
  Chat,
  DownloadProgressCallback,
  Health,
  Model,
  RuntimeSettings,
  StreamEvent,
  Upload,
} from "./types";

const segment = encodeURIComponent;
const chatPath = (chatId: string) => `/v1/chats/${segment(chatId)}`;

async function getJson<T>(path: string): Promise<T> {
  return readJson<T>(await runtimeRequest(path));
}

function sendJson(path: string, method: string, value: unknown, signal?: AbortSignal): Promise<Response> {
  return runtimeRequest(path, { method, body: JSON.stringify(value), signal });
}

export const fetchHealth = () => getJson<Health>("/v1/health");

export const fetchSettings = () => getJson<RuntimeSettings>("/v1/settings");

export async function saveSettings(settings: RuntimeSettings): Promise<RuntimeSettings> {
  return readJson<RuntimeSettings>(await sendJson("/v1/settings", "PUT", settings));
}

export async function fetchModels(): Promise<Model[]> {
  const body = await getJson<{ models?: Model[] | null }>("/v1/models");
  return body.models ?? [];
}

export const streamModelPull = (modelId: string, signal: AbortSignal, onProgress: DownloadProgressCallback) =>
  streamPull("/v1/models/pull", "模型下载失败", modelId, signal, onProgress);

export const streamVisionPull = (modelId: string, signal: AbortSignal, onProgress: DownloadProgressCallback) =>
  streamPull("/v1/models/pull-vision", "图片识别组件下载失败", modelId, signal, onProgress);

async function streamPull(
  path: string,
  defaultFailure: string,
  modelId: string,
  signal: AbortSignal,
  onProgress: DownloadProgressCallback,
): Promise<void> {
  const response = await sendJson(path, "POST", { model: modelId }, signal);
  if (!response.body) throw new Error("下载流不可用");
  await readEventStream(response.body, (raw) => {
    const event = raw as StreamEvent;
    if (event.type === "progress") {
      onProgress(toNumber(event.percent), toNumber(event.completed), toNumber(event.total));
    } else if (event.type === "error") {
      throw new Error(nonEmptyText(event.error) ?? defaultFailure);
    }
  });
}

function toNumber(value: unknown): number {
  if (value === null || value === undefined || value === "") return 0;
  const number = Number(value);
  return Number.isFinite(number) ? number : 0;
}

export async function requestModelDelete(modelId: string): Promise<void> {
  await sendJson("/v1/models/delete", "POST", { model: modelId });
}

export async function fetchChats(): Promise<Chat[]> {
  const body = await getJson<{ chats?: Chat[] | null }>("/v1/chats");
  return body.chats ?? [];
}

export const fetchChat = (chatId: string) => getJson<Chat>(chatPath(chatId));

export async function fetchAttachment(chatId: string, messageId: string, index: number): Promise<Blob> {
  const path = `${chatPath(chatId)}/messages/${segment(messageId)}/attachments/${Math.trunc(index)}`;
  const response = await runtimeRequest(path);
  const type = response.headers.get("Content-Type") ?? "";
  return new Blob([await readBytes(response)], { type });
}

export async function requestNewChat(modelId: string): Promise<Chat> {
  return readJson<Chat>(await sendJson("/v1/chats", "POST", { model: modelId }));
}

export async function requestChatDelete(chatId: string): Promise<void> {
  await runtimeRequest(chatPath(chatId), { method: "DELETE" });
}

export async function requestChatRename(chatId: string, title: string): Promise<void> {
  await sendJson(chatPath(chatId), "PATCH", { title });
}

export async function streamQuestion(
  chatId: string,
  content: string,
  modelId: string,
  uploads: Upload[],
  signal: AbortSignal,
  onEvent: AnswerEventCallback,
): Promise<void> {
  const body = { content, model: modelId, attachments: uploads };
  await streamAnswer(`${chatPath(chatId)}/messages`, body, signal, onEvent);
}

export async function streamRegenerate(
  chatId: string,
  modelId: string,
  signal: AbortSignal,
  onEvent: AnswerEventCallback,
): Promise<void> {
  await streamAnswer(`${chatPath(chatId)}/regenerate`, { model: modelId }, signal, onEvent);
}

async function streamAnswer(path: string, body: unknown, signal: AbortSignal, onEvent: AnswerEventCallback) {
  const response = await sendJson(path, "POST", body, signal);
  if (!response.body) throw new Error("生成流不可用");
  await readEventStream(response.body, (event) => onEvent(event as StreamEvent));
}

export async function requestStop(chatId: string): Promise<void> {
  await runtimeRequest(`${chatPath(chatId)}/stop`, { method: "POST" });
}
