// Object addresses the page makes for local images: a pending file's
// thumbnail, which stays the sent question's thumbnail. One is released when
// its file is taken out of the composer before sending; all that are left,
// when the page goes.

import { useEffect, useMemo, useRef } from "react";

export function usePreviewAddresses() {
  const created = useRef(new Set<string>());
  useEffect(() => {
    const addresses = created.current;
    return () => addresses.forEach((address) => URL.revokeObjectURL(address));
  }, []);
  return useMemo(
    () => ({
      create(blob: Blob) {
        const address = URL.createObjectURL(blob);
        created.current.add(address);
        return address;
      },
      release(address: string | undefined) {
        if (address === undefined || !created.current.delete(address)) return;
        URL.revokeObjectURL(address);
      },
    }),
    [],
  );
}

export type PreviewAddresses = ReturnType<typeof usePreviewAddresses>;
