// Pure helpers over the model catalog, shared by the picker and the models page.

import type { Model, ModelEntry } from "../api/types";
import { kGiB } from "./byteUnits";
import { formatBytes } from "./format";

export function visibleModels<T extends Model>(models: T[]): T[] {
  return models.filter((model) => model.recommended || model.installed);
}

export function fullDownloadSize(model: Model): number {
  return model.supports_image ? model.size + (model.vision_size ?? 0) : model.size;
}

export function modelSummary(model: Model): string {
  return [model.parameters, model.quantization, formatBytes(fullDownloadSize(model))].join(" · ");
}

export function providerLetter(provider: string): string {
  if (provider === "DeepSeek") return "D";
  if (provider === "Google") return "G";
  return "Q";
}

export type MemoryFilterId = "all" | "installed" | "8" | "16" | "24" | "32";

export interface MemoryFilter {
  id: MemoryFilterId;
  label: string;
  keeps: (model: Model) => boolean;
}

export const kMemoryFilters: MemoryFilter[] = [
  { id: "all", label: "全部推荐", keeps: () => true },
  { id: "installed", label: "已安装", keeps: (model) => model.installed },
  { id: "8", label: "8GB", keeps: (model) => model.min_memory <= 8 * kGiB },
  { id: "16", label: "16GB", keeps: (model) => model.min_memory === 16 * kGiB },
  { id: "24", label: "24GB", keeps: (model) => model.min_memory === 24 * kGiB },
  { id: "32", label: "32GB+", keeps: (model) => model.min_memory >= 32 * kGiB },
];

export function filterModels<T extends Model>(models: T[], filterId: MemoryFilterId): T[] {
  const filter = kMemoryFilters.find((candidate) => candidate.id === filterId) ?? kMemoryFilters[0];
  return models.filter(filter.keeps);
}

/** What the download display shows for a model, from the fields the store applies. */
export interface DownloadDisplay {
  percent: number;
  bytes: string;
  speed: string;
}

export function downloadDisplay(model: ModelEntry): DownloadDisplay {
  const percent = Math.round(model.download_progress ?? 0);
  const total = model.download_total ? model.download_total : fullDownloadSize(model);
  const speed = model.download_speed ?? 0;
  return {
    percent,
    bytes: `${formatBytes(model.download_completed ?? 0)} / ${formatBytes(total)}`,
    speed: speed > 0 ? `${formatBytes(Math.round(speed))}/s` : "正在连接…",
  };
}

/** What the next download fetches when nothing of it is kept: the missing files whole. */
function missingDownloadSize(model: Model): number {
  if (!model.installed) return fullDownloadSize(model);
  return model.supports_image && !model.vision_installed ? (model.vision_size ?? 0) : 0;
}

/**
 * What an unfinished download left behind: the runtime keeps those bytes and
 * the next download continues from them. Its last progress report says how
 * much when this page saw the download; otherwise (after a restart) the
 * runtime's count of the bytes on disk.
 */
export function resumableDownload(model: ModelEntry): { done: number; remaining: number } | null {
  if (model.downloading) return null;
  const seen = model.download_completed !== undefined;
  const done = seen ? (model.download_completed ?? 0) : (model.kept_bytes ?? 0);
  const total = seen ? (model.download_total ?? 0) : missingDownloadSize(model);
  if (done <= 0 || total <= done) return null;
  return { done, remaining: total - done };
}
