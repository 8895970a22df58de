// The action column of a model card, in the first state that applies:
// being deleted, downloading, image component missing, installed, or not yet
// downloaded.

import { CheckCircle2, Download, Loader2, Trash2, X } from "lucide-react";
import type { ModelEntry } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { formatBytes } from "../../lib/format";
import { downloadDisplay, fullDownloadSize } from "../../lib/models";
import { useModelsStore } from "../../stores/modelsStore";

// Failures show through the store's error; the buttons stay quiet.
const download = (modelId: string) => void useModelsStore.getState().download(modelId).catch(() => undefined);

function confirmDelete(model: ModelEntry) {
  if (!window.confirm(`删除 ${model.name}？之后可以重新下载。`)) return;
  void useModelsStore.getState().remove(model.id).catch(() => undefined);
}

export function ModelActions({ model }: { model: ModelEntry }) {
  const deleting = useModelsStore((state) => state.deletingIds[model.id] === true);
  if (deleting) return <DeletingActions />;
  if (model.downloading) return <DownloadingActions model={model} />;

  const deleteButton = (
    <button type="button" className="icon-button delete-model" title="删除模型" aria-label="删除模型" onClick={() => confirmDelete(model)}>
      <Trash2 size={16} />
    </button>
  );

  if (model.installed && model.supports_image && !model.vision_installed) {
    return (
      <div className="model-actions">
        <p className="model-note">
          <span className="nowrap">文字可用，</span>
          <span className="nowrap">图片能力尚未完整安装</span>
        </p>
        <div className="model-action-row">
          <button type="button" className="button primary" onClick={() => download(model.id)}>
            <Download size={15} />
            <span>
              <span className="nowrap">补全图片能力</span> <span className="nowrap">{formatBytes(model.vision_size ?? 0)}</span>
            </span>
          </button>
          {deleteButton}
        </div>
      </div>
    );
  }
  if (model.installed) {
    return (
      <div className="model-actions">
        <div className="model-action-row">
          <span className="model-ready">
            <CheckCircle2 size={16} /> 可在聊天中选择
          </span>
          {deleteButton}
        </div>
      </div>
    );
  }
  return (
    <div className="model-actions">
      <button type="button" className="button primary full-width" onClick={() => download(model.id)}>
        <Download size={15} /> 下载 {formatBytes(fullDownloadSize(model))}
      </button>
    </div>
  );
}

// The runtime deletes only between downloads, so a deletion may wait for the
// running download to end; the card says so instead of looking idle.
function DeletingActions() {
  const waitingForDownload = useModelsStore((state) => state.activeDownloadId !== null);
  return (
    <div className="model-actions" role="status">
      <span className="model-busy">
        <Loader2 size={15} className="spin" /> 正在删除…
      </span>
      {waitingForDownload && <p className="model-note">当前下载结束后才会删除</p>}
    </div>
  );
}

function DownloadingActions({ model }: { model: ModelEntry }) {
  const display = downloadDisplay(model);
  return (
    <div className="model-actions downloading">
      <div className="download-head">
        <span>正在下载</span>
        <span className="download-percent">{display.percent}%</span>
      </div>
      <ProgressBar percent={display.percent} label={`${model.name} 下载进度`} />
      <div className="download-bytes">{display.bytes}</div>
      <div className="download-speed">{display.speed}</div>
      <button
        type="button"
        className="button ghost cancel-download"
        onClick={() => useModelsStore.getState().cancelDownload(model.id)}
      >
        <X size={14} /> 取消
      </button>
    </div>
  );
}
