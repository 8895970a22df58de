// Every key the interface keeps in the web view's local storage. The strings
// are stored on the user's computer: changing one forgets what was kept
// under it.

/** The model chosen in the composer; absent when none is. */
export const kSelectedModelKey = "velmo.selected_model";
/** The update version the user chose to skip. */
export const kSkippedVersionKey = "velmo.updater.skipped";
/** Until when (milliseconds since the epoch) the update prompt stays quiet. */
export const kSnoozedUntilKey = "velmo.updater.snoozed_until";
