// The inference device: what the engine computes on (a GPU with its memory,
// or the CPU), and the choice to keep it on the CPU for a graphics driver
// that misbehaves. The runtime applies a change at the next answer.

import { useState } from "react";
import { saveSettings } from "../../api/endpoints";
import type { DevicePreference, Health, RuntimeSettings } from "../../api/types";
import { errorText } from "../../lib/errors";

const kPreferences: { value: DevicePreference; label: string }[] = [
  { value: "auto", label: "自动（优先使用显卡）" },
  { value: "cpu", label: "仅用 CPU" },
];

/** "推理设备：<GPU>（8 GB 显存）", "推理设备：CPU", "正在检测" while the engine lists its devices, or a dash. */
export function deviceLine(health: Health | null): string {
  const device = health?.engine_device;
  if (!device) return health?.engine_available ? "推理设备：正在检测…" : "推理设备：—";
  const mib = health?.engine_device_memory_mib ?? 0;
  if (device === "CPU" || mib <= 0) return `推理设备：${device}`;
  const gigabytes = (mib / 1024).toFixed(1).replace(/\.0$/, "");
  return `推理设备：${device}（${gigabytes} GB 显存）`;
}

interface DeviceCardProps {
  health: Health | null;
  settings: RuntimeSettings | null;
  /** The runtime's answer to a change; the device it reports may change with it. */
  onSaved: (settings: RuntimeSettings) => void;
}

export function DeviceCard({ health, settings, onSaved }: DeviceCardProps) {
  const [error, setError] = useState("");

  const change = async (device: DevicePreference) => {
    if (!settings) return;
    setError("");
    try {
      onSaved(await saveSettings({ context_length: settings.context_length, device }));
    } catch (failure) {
      setError(errorText(failure) || "保存本地设置失败");
    }
  };

  return (
    <section className="settings-card" aria-label="推理设备">
      <h2 className="settings-card-title">推理设备</h2>
      <div className="settings-row">
        <div className="settings-row-text">
          <strong>{deviceLine(health)}</strong>
          <p>显卡驱动出问题时可改为仅用 CPU；修改后下一次对话自动重新加载模型。</p>
        </div>
        <select
          className="context-select"
          aria-label="推理设备"
          disabled={!settings}
          value={settings?.device ?? "auto"}
          onChange={(event) => void change(event.target.value as DevicePreference)}
        >
          {kPreferences.map((preference) => (
            <option key={preference.value} value={preference.value}>
              {preference.label}
            </option>
          ))}
        </select>
      </div>
      {error && <p className="settings-error" role="alert">{error}</p>}
    </section>
  );
}
