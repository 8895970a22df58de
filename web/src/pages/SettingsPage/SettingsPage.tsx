// The runtime's state, the engine's context size and device, what stays on
// the computer and the application's version. Everything is read when the
// page is shown, and again when the runtime answers after it could not be
// reached. While it cannot be reached the page says so and why, and shows no
// context size but the one the runtime said it stores.

import { useEffect, useState } from "react";
import { Cloud, ShieldCheck } from "lucide-react";
import { fetchHealth, fetchSettings, saveSettings } from "../../api/endpoints";
import { appVersion, isInsideShell } from "../../api/shell";
import type { Health, RuntimeSettings } from "../../api/types";
import { errorText } from "../../lib/errors";
import { useConnectionStore } from "../../stores/connectionStore";
import { DeviceCard } from "./DeviceCard";

export const kContextSizes = [8192, 16384, 32768, 65536];
const kDefaultVersion = "0.1.0";

export function SettingsPage() {
  const [health, setHealth] = useState<Health | null>(null);
  const [settings, setSettings] = useState<RuntimeSettings | null>(null);
  const [settingsError, setSettingsError] = useState("");
  const [version, setVersion] = useState(kDefaultVersion);
  const recoveries = useConnectionStore((state) => state.recoveries);
  const lostReason = useConnectionStore((state) => state.error);

  useEffect(() => {
    let live = true;
    fetchHealth().then((value) => live && setHealth(value), () => undefined);
    fetchSettings().then(
      (value) => {
        if (!live) return;
        setSettings(value);
        setSettingsError("");
      },
      () => live && setSettingsError("无法读取本地推理设置"),
    );
    if (isInsideShell()) {
      appVersion().then((value) => live && setVersion(value), () => undefined);
    }
    return () => {
      live = false;
    };
  }, [recoveries]);

  const changeContext = async (value: number) => {
    setSettingsError("");
    try {
      setSettings(await saveSettings({ context_length: value }));
    } catch (failure) {
      setSettingsError(errorText(failure) || "保存本地设置失败");
    }
  };

  // The device the runtime reports follows the preference: read it again.
  const deviceSaved = (value: RuntimeSettings) => {
    setSettings(value);
    fetchHealth().then(setHealth, () => undefined);
  };

  return (
    <div className="content-page settings-page">
      <header className="settings-header">
        <h1>设置</h1>
      </header>
      <RuntimeCard health={lostReason === null ? health : null} lostReason={lostReason} />
      <section className="settings-card" aria-label="推理上下文">
        <h2 className="settings-card-title">推理上下文</h2>
        <div className="settings-row">
          <div className="settings-row-text">
            <strong>上下文大小</strong>
            <p>更大可容纳更长会话和附件，但会增加内存占用；修改后下一次对话自动重新加载模型。</p>
          </div>
          <select
            className="context-select"
            aria-label="上下文大小"
            disabled={!settings || lostReason !== null}
            value={settings?.context_length ?? ""}
            onChange={(event) => void changeContext(Number(event.target.value))}
          >
            {!settings && (
              <option value="" disabled>
                —
              </option>
            )}
            {kContextSizes.map((size) => (
              <option key={size} value={size}>
                {size / 1024}K
              </option>
            ))}
          </select>
        </div>
        {settingsError && <p className="settings-error" role="alert">{settingsError}</p>}
      </section>
      <DeviceCard health={health} settings={settings} onSaved={deviceSaved} />
      <PrivacyCard />
      <section className="settings-card about-card" aria-label="关于">
        <div>
          <strong>Velmo</strong>
          <p>放心问，只在本机答。</p>
        </div>
        <span className="about-version">v{version}</span>
      </section>
    </div>
  );
}

function RuntimeCard({ health, lostReason }: { health: Health | null; lostReason: string | null }) {
  const ready = health?.status === "ready";
  const detail = health?.engine_available
    ? "llama.cpp 推理引擎已就绪"
    : health?.engine_message || lostReason || "正在等待本地运行时";
  return (
    <section className="settings-card" aria-label="本地运行时">
      <h2 className="settings-card-title">本地运行时</h2>
      <div className="settings-row">
        <span className={`status-dot ${ready ? "ok" : "warn"}`} aria-hidden="true" />
        <div className="settings-row-text">
          <strong>{ready ? "运行正常" : "未连接"}</strong>
          <p>{detail}</p>
        </div>
        <span className="runtime-version">{health?.version || "—"}</span>
      </div>
    </section>
  );
}

function PrivacyCard() {
  return (
    <section className="settings-card" aria-label="数据与联网">
      <h2 className="settings-card-title">数据与联网</h2>
      <div className="settings-row">
        <ShieldCheck size={18} className="settings-icon" />
        <div className="settings-row-text">
          <strong>始终留在本机</strong>
          <p>问题、回复、会话历史和模型推理</p>
        </div>
      </div>
      <div className="settings-row">
        <Cloud size={18} className="settings-icon" />
        <div className="settings-row-text">
          <strong>按需联网</strong>
          <p>仅在下载模型和获取应用更新时连接网络</p>
        </div>
      </div>
    </section>
  );
}
