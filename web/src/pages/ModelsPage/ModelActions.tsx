// The action column of a model card, in the first state that applies:
// being deleted, downloading, image component missing, installed, or not yet
// downloaded.

import { useState } from "react";
import { CheckCircle2, Download, Loader2, Trash2, X } from "lucide-react";
import type { ModelEntry } from "../../api/types";
import { ProgressBar } from "../../components/ProgressBar";
import { formatBytes } from "../../lib/format";
import { downloadDisplay, fullDownloadSize, resumableDownload } from "../../lib/models";
import { useModelsStore } from "../../stores/modelsStore";
import { DeleteModelDialog } from "./DeleteModelDialog";

// Failures show through the store's error; the buttons stay quiet.
const download = (modelId: string) => void useModelsStore.getState().download(modelId).catch(() => undefined);

export function ModelActions({ model }: { model: ModelEntry }) {
  const deleting = useModelsStore((state) => state.deletingIds[model.id] === true);
  const [confirming, setConfirming] = useState(false);
  if (deleting) return <DeletingActions />;
  if (model.downloading) return <DownloadingActions model={model} />;

  const deleteButton = (
    <>
      <button type="button" className="icon-button delete-model" title="删除模型" aria-label="删除模型" onClick={() => setConfirming(true)}>
        <Trash2 size={16} />
      </button>
      {confirming && (
        <DeleteModelDialog
          model={model}
          onClose={() => setConfirming(false)}
          onConfirm={() => {
            setConfirming(false);
            void useModelsStore.getState().remove(model.id).catch(() => undefined);
          }}
        />
      )}
    </>
  );

  const resumable = resumableDownload(model);
  if (model.installed && model.supports_image && !model.vision_installed) {
    return (
      <div className="model-actions">
        <div className="model-action-row">
          <p className="model-note">
            <span className="nowrap">文字可用，</span>
            <span className="nowrap">图片能力尚未完整安装</span>
          </p>
          {deleteButton}
        </div>
        <button type="button" className="button primary full-width" onClick={() => download(model.id)}>
          <Download size={15} /> 补全图片能力 {formatBytes(resumable?.remaining ?? model.vision_size ?? 0)}
        </button>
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
      {resumable && <p className="model-note">已保留 {formatBytes(resumable.done)} 的进度</p>}
      <button type="button" className="button primary full-width" onClick={() => download(model.id)}>
        <Download size={15} /> {resumable ? "继续下载" : "下载"} {formatBytes(resumable?.remaining ?? fullDownloadSize(model))}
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
