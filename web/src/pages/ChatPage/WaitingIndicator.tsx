export function WaitingIndicator({ statusText }: { statusText: string }) {
  return (
    <div className="waiting-indicator" role="status">
      <span className="waiting-dots" aria-hidden="true">
        <i />
        <i />
        <i />
      </span>
      <span>{statusText}</span>
    </div>
  );
}
