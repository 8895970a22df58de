import { useNavigate } from "react-router";

export function WelcomeBlock({ showModelButton }: { showModelButton: boolean }) {
  const navigate = useNavigate();
  return (
    <div className="welcome">
      <div className="welcome-mark" aria-hidden="true">
        V
      </div>
      <h1>有什么想问的？</h1>
      <p>对话在你的电脑上完成，不上传云端。</p>
      {showModelButton && (
        <button type="button" className="button primary" onClick={() => navigate("/models")}>
          选择一个离线模型
        </button>
      )}
    </div>
  );
}
