// The full model catalog: filters by memory, one card per visible model with
// download, image-component completion and deletion through the models store.

import { useEffect, useState } from "react";
import { ShieldCheck } from "lucide-react";
import { filterModels, kMemoryFilters, visibleModels } from "../../lib/models";
import type { MemoryFilterId } from "../../lib/models";
import { useModelsStore } from "../../stores/modelsStore";
import { ModelCard } from "./ModelCard";

export function ModelsPage() {
  const models = useModelsStore((state) => state.models);
  const initialized = useModelsStore((state) => state.initialized);
  const error = useModelsStore((state) => state.error);
  const [filter, setFilter] = useState<MemoryFilterId>("all");

  useEffect(() => {
    if (!initialized) void useModelsStore.getState().refresh();
  }, [initialized]);

  const visible = visibleModels(models);
  const shown = filterModels(visible, filter);

  return (
    <div className="content-page models-page">
      <div className="page-inner">
        <header className="page-header">
          <div>
            <h1>离线模型</h1>
            <p>精选少量稳定模型，覆盖低、中、高配置；下载后无需联网即可对话。</p>
          </div>
          <span className="badge models-count">{visible.length} 款精选</span>
        </header>
        <div className="model-filters" role="group" aria-label="按内存筛选模型">
          {kMemoryFilters.map((option) => (
            <button
              key={option.id}
              type="button"
              className={`filter-button ${option.id === filter ? "active" : ""}`}
              aria-pressed={option.id === filter}
              onClick={() => setFilter(option.id)}
            >
              {option.label}
            </button>
          ))}
        </div>
        {error && (
          <div className="page-error" role="alert">
            {error}
          </div>
        )}
        <div className="model-list">
          {shown.map((model) => (
            <ModelCard key={model.id} model={model} />
          ))}
          {shown.length === 0 && <div className="models-empty">这个筛选条件下暂无模型</div>}
        </div>
        <div className="models-note">
          <ShieldCheck size={16} /> 下载文件经过 SHA-256 完整性校验；模型推理和会话数据均保留在本机。
        </div>
      </div>
    </div>
  );
}
