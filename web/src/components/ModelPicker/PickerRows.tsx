import { Check, Download, X } from "lucide-react";
import type { ModelEntry } from "../../api/types";
import { formatBytes } from "../../lib/format";
import { fullDownloadSize, modelSummary, resumableDownload } from "../../lib/models";
import { useModelsStore } from "../../stores/modelsStore";
import { ProgressBar } from "../ProgressBar";
import { ProviderLetter } from "../ProviderLetter";

function NameLine({ model }: { model: ModelEntry }) {
  return (
    <span className="picker-name">
      {model.name}
      {model.recommendation && <span className="badge small">{model.recommendation}</span>}
    </span>
  );
}

export function InstalledOption(props: { model: ModelEntry; selected: boolean; onChoose(): void }) {
  const { model, selected } = props;
  return (
    <button
      type="button"
      role="option"
      aria-selected={selected}
      className={`picker-option ${selected ? "selected" : ""}`}
      onClick={props.onChoose}
    >
      <ProviderLetter provider={model.provider} />
      <span className="picker-text">
        <NameLine model={model} />
        <span className="picker-detail">{modelSummary(model)}</span>
      </span>
      {selected && <Check size={16} className="picker-check" />}
    </button>
  );
}

export function DownloadableRow(props: { model: ModelEntry; onDownload(): void }) {
  const { model } = props;
  const percent = Math.round(model.download_progress ?? 0);
  const resumable = resumableDownload(model);
  return (
    // A group named by the model, so that its 下载 says which model it fetches.
    <div className="picker-option downloadable" role="group" aria-label={model.name}>
      <ProviderLetter provider={model.provider} />
      <span className="picker-text">
        <NameLine model={model} />
        <span className="picker-detail">
          {resumable ? `剩余 ${formatBytes(resumable.remaining)}` : formatBytes(fullDownloadSize(model))} · 建议{" "}
          {formatBytes(model.min_memory)} 内存
        </span>
        {model.downloading && (
          <span className="picker-progress">
            <ProgressBar percent={percent} label={`${model.name} 下载进度`} />
            <span>{percent}%</span>
          </span>
        )}
      </span>
      {/* No native tooltip: WebKit leaves it on screen over the next row
          once the button has gone (the download ended under the pointer). */}
      {model.downloading ? (
        <button
          type="button"
          className="icon-button"
          data-tooltip="取消下载"
          aria-label="取消下载"
          onClick={() => useModelsStore.getState().cancelDownload(model.id)}
        >
          <X size={16} />
        </button>
      ) : (
        <button type="button" className="button ghost picker-download" onClick={props.onDownload}>
          <Download size={14} /> {resumable ? "继续下载" : "下载"}
        </button>
      )}
    </div>
  );
}
