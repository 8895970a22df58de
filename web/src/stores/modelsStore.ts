// The model catalog as the runtime reports it, and the one model download
// that may run at a time with its progress and smoothed speed. The cancel
// controllers live beside the observable state, not in it.

import { create } from "zustand";
import * as endpoints from "../api/endpoints";
import type { ProgressCallback } from "../api/endpoints";
import type { Model, ModelEntry } from "../api/types";
import { errorText } from "../lib/errors";

export interface ModelsApi {
  fetchModels(): Promise<Model[]>;
  streamModelPull(modelId: string, signal: AbortSignal, onProgress: ProgressCallback): Promise<void>;
  requestModelDelete(modelId: string): Promise<void>;
}

export interface ModelsDeps {
  api: ModelsApi;
  /** A monotonic clock in milliseconds. */
  now: () => number;
}

export interface ModelsState {
  models: ModelEntry[];
  initialized: boolean;
  error: string | null;
  activeDownloadId: string | null;
  refresh(): Promise<void>;
  download(modelId: string): Promise<void>;
  cancelDownload(modelId: string): void;
  remove(modelId: string): Promise<void>;
}

/** Exponential smoothing of the byte rate; the first sample is taken as it is. */
export function smoothSpeed(speed: number, rate: number): number {
  return speed > 0 ? 0.7 * speed + 0.3 * rate : rate;
}

/** A refreshed list keeps the running download's flag and percentage. */
export function mergeRefreshedModels(current: ModelEntry[], fetched: Model[]): ModelEntry[] {
  return fetched.map((model) => {
    const local = current.find((entry) => entry.id === model.id);
    if (!local?.downloading) return model;
    return { ...model, downloading: true, download_progress: local.download_progress };
  });
}

const defaultDeps: ModelsDeps = { api: endpoints, now: () => performance.now() };

export function createModelsStore(deps: ModelsDeps = defaultDeps) {
  const controllers = new Map<string, AbortController>();

  return create<ModelsState>()((set, get) => {
    const patchModel = (modelId: string, patch: Partial<ModelEntry>) =>
      set((state) => ({
        models: state.models.map((model) => (model.id === modelId ? { ...model, ...patch } : model)),
      }));

    const progressReporter = (modelId: string): ProgressCallback => {
      let previousCompleted: number | null = null;
      let previousTime = deps.now();
      let speed = 0;
      return (percent, completed, total) => {
        const now = deps.now();
        if (previousCompleted !== null && completed >= previousCompleted && now > previousTime) {
          const rate = (completed - previousCompleted) / ((now - previousTime) / 1000);
          speed = smoothSpeed(speed, rate);
        }
        previousCompleted = completed;
        previousTime = now;
        patchModel(modelId, {
          downloading: true,
          download_progress: percent,
          download_completed: completed,
          download_total: total,
          download_speed: speed,
        });
      };
    };

    return {
      models: [],
      initialized: false,
      error: null,
      activeDownloadId: null,

      async refresh() {
        set({ error: null });
        try {
          const fetched = await deps.api.fetchModels();
          set((state) => ({ models: mergeRefreshedModels(state.models, fetched), initialized: true }));
        } catch (failure) {
          set({ initialized: true, error: errorText(failure) });
        }
      },

      async download(modelId) {
        const active = get().activeDownloadId;
        if (active === modelId) return;
        if (active !== null) {
          const name = get().models.find((model) => model.id === active)?.name ?? "另一个模型";
          const message = `${name} 正在下载，请完成或取消后再下载其他模型`;
          set({ error: message });
          throw new Error(message);
        }

        const controller = new AbortController();
        controllers.set(modelId, controller);
        set({ activeDownloadId: modelId, error: null });
        // A cancelled or failed attempt leaves its bytes and speed on the entry;
        // a new attempt starts from nothing until its own reports arrive.
        patchModel(modelId, {
          downloading: true,
          download_progress: 0,
          download_completed: undefined,
          download_total: undefined,
          download_speed: 0,
        });
        try {
          await deps.api.streamModelPull(modelId, controller.signal, progressReporter(modelId));
          const models = await deps.api.fetchModels();
          set({ models, activeDownloadId: null });
        } catch (failure) {
          if (!controller.signal.aborted) set({ error: errorText(failure) });
          set({ activeDownloadId: null });
          patchModel(modelId, { downloading: false });
          throw failure;
        } finally {
          if (controllers.get(modelId) === controller) controllers.delete(modelId);
        }
      },

      cancelDownload(modelId) {
        controllers.get(modelId)?.abort();
      },

      async remove(modelId) {
        set({ error: null });
        try {
          await deps.api.requestModelDelete(modelId);
          await get().refresh();
        } catch (failure) {
          set({ error: errorText(failure) });
          throw failure;
        }
      },
    };
  });
}

export const useModelsStore = createModelsStore();
