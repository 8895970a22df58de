import { providerLetter } from "../lib/models";

export function ProviderLetter({ provider, className = "" }: { provider: string; className?: string }) {
  return (
    <span className={`provider-letter ${className}`} aria-hidden="true">
      {providerLetter(provider)}
    </span>
  );
}
