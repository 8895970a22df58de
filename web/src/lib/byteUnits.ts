// Binary byte units, for sizes the runtime and the browser count in bytes.

export const kKiB = 1024;
export const kMiB = 1024 * kKiB;
export const kGiB = 1024 * kMiB;
