// The model catalog as the runtime reports it, and the one model download
// that may run at a time with its progress and smoothed speed. The cancel
// controllers live beside the observable state, not in it.

import { create } from "zustand";
import * as endpoints from "../api/endpoints";
import type { DownloadProgressCallback, Model, ModelEntry } from "../api/types";
import { createSpeedMeter, kStallCheckMs } from "../lib/downloadSpeed";
import { errorText } from "../lib/errors";
import { withKey } from "../lib/records";

export interface ModelsApi {
  fetchModels(): Promise<Model[]>;
  streamModelPull(modelId: string, signal: AbortSignal, onProgress: DownloadProgressCallback): Promise<void>;
  requestModelDelete(modelId: string): Promise<void>;
}

export interface ModelsDependencies {
  api: ModelsApi;
  /** A monotonic clock in milliseconds. */
  now: () => number;
}

export interface ModelsState {
  models: ModelEntry[];
  initialized: boolean;
  error: string | null;
  /** The model whose action failed with `error`, so the page can show it there; null for a failed load. */
  errorModelId: string | null;
  activeDownloadId: string | null;
  /** Models whose deletion is waiting for the runtime (it deletes only between downloads). */
  deletingIds: Record<string, true>;
  /** Clears the error: it belonged to a page the user has left. */
  dismissError(): void;
  refresh(): Promise<void>;
  download(modelId: string): Promise<void>;
  cancelDownload(modelId: string): void;
  remove(modelId: string): Promise<void>;
}

/**
 * A refreshed list keeps the running download's flag and percentage, and the
 * bytes an unfinished download left while the model's files are as they
 * were: the runtime keeps them, and the next download resumes from them.
 */
export function mergeRefreshedModels(current: ModelEntry[], fetched: Model[]): ModelEntry[] {
  return fetched.map((model) => {
    const local = current.find((entry) => entry.id === model.id);
    if (!local) return model;
    if (local.downloading) return { ...model, downloading: true, download_progress: local.download_progress };
    if (model.installed !== local.installed || model.vision_installed !== local.vision_installed) {
      return { ...model, downloading: local.downloading };
    }
    const { downloading, download_completed, download_total } = local;
    return { ...model, downloading, download_completed, download_total };
  });
}

const kDefaultDependencies: ModelsDependencies = { api: endpoints, now: () => performance.now() };

export function createModelsStore(dependencies: ModelsDependencies = kDefaultDependencies) {
  const { api, now } = dependencies;
  const controllers = new Map<string, AbortController>();
  // The "X 正在下载" refusal names a running download; it goes when that
  // download ends, since it no longer holds.
  let refusal: { downloadId: string; message: string } | null = null;

  return create<ModelsState>()((set, get) => {
    const patchModel = (modelId: string, patch: Partial<ModelEntry>) =>
      set((state) => ({
        models: state.models.map((model) => (model.id === modelId ? { ...model, ...patch } : model)),
      }));

    const setDeleting = (modelId: string, on: boolean) =>
      set((state) => ({ deletingIds: withKey(state.deletingIds, modelId, on ? true : undefined) }));

    const showError = (error: string | null, errorModelId: string | null = null) => set({ error, errorModelId });

    const dropRefusalOf = (downloadId: string) => {
      if (refusal?.downloadId !== downloadId) return;
      if (get().error === refusal.message) showError(null);
      refusal = null;
    };

    // Follows one download's reports. While none arrives (a stalled
    // connection), the speed is measured again every second with the bytes
    // standing still, so the shown rate falls instead of keeping its last value.
    const followProgress = (modelId: string) => {
      const measureSpeed = createSpeedMeter();
      let lastReport: { time: number; completed: number } | null = null;
      const report: DownloadProgressCallback = (percent, completed, total) => {
        lastReport = { time: now(), completed };
        patchModel(modelId, {
          downloading: true,
          download_progress: percent,
          download_completed: completed,
          download_total: total,
          download_speed: measureSpeed(lastReport.time, completed),
        });
      };
      const stallCheck = setInterval(() => {
        const time = now();
        if (!lastReport || time - lastReport.time < kStallCheckMs) return;
        patchModel(modelId, { download_speed: measureSpeed(time, lastReport.completed) });
      }, kStallCheckMs);
      return { report, stop: () => clearInterval(stallCheck) };
    };

    // Part of the files may have arrived (the weights without the image
    // component, say): the list shows what is installed now.
    const reloadAfterUnfinished = async () => {
      try {
        const fetched = await api.fetchModels();
        set((state) => ({ models: mergeRefreshedModels(state.models, fetched) }));
      } catch {
        // The list stays as it was; the failure already shows.
      }
    };

    return {
      models: [],
      initialized: false,
      error: null,
      errorModelId: null,
      activeDownloadId: null,
      deletingIds: {},

      dismissError() {
        showError(null);
      },

      async refresh() {
        showError(null);
        try {
          const fetched = await api.fetchModels();
          set((state) => ({ models: mergeRefreshedModels(state.models, fetched), initialized: true }));
        } catch (failure) {
          set({ initialized: true, error: errorText(failure), errorModelId: null });
        }
      },

      async download(modelId) {
        const active = get().activeDownloadId;
        if (active === modelId) return;
        if (active !== null) {
          const name = get().models.find((model) => model.id === active)?.name ?? "另一个模型";
          const message = `${name} 正在下载，请完成或取消后再下载其他模型`;
          refusal = { downloadId: active, message };
          showError(message, modelId);
          throw new Error(message);
        }

        const controller = new AbortController();
        controllers.set(modelId, controller);
        set({ activeDownloadId: modelId });
        showError(null);
        // A cancelled or failed attempt leaves its bytes and speed on the entry;
        // a new attempt starts from nothing until its own reports arrive.
        patchModel(modelId, {
          downloading: true,
          download_progress: 0,
          download_completed: undefined,
          download_total: undefined,
          download_speed: 0,
        });
        const progress = followProgress(modelId);
        try {
          await api.streamModelPull(modelId, controller.signal, progress.report);
          const models = await api.fetchModels();
          set({ models, activeDownloadId: null });
        } catch (failure) {
          if (!controller.signal.aborted) showError(errorText(failure), modelId);
          set({ activeDownloadId: null });
          patchModel(modelId, { downloading: false });
          await reloadAfterUnfinished();
          throw failure;
        } finally {
          progress.stop();
          if (controllers.get(modelId) === controller) controllers.delete(modelId);
          dropRefusalOf(modelId);
        }
      },

      cancelDownload(modelId) {
        controllers.get(modelId)?.abort();
      },

      async remove(modelId) {
        showError(null);
        setDeleting(modelId, true);
        try {
          await api.requestModelDelete(modelId);
          await get().refresh();
        } catch (failure) {
          showError(errorText(failure), modelId);
          throw failure;
        } finally {
          setDeleting(modelId, false);
        }
      },
    };
  });
}

export const useModelsStore = createModelsStore();
