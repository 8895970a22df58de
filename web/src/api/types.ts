// Records exchanged with the runtime and the desktop shell, with their JSON
// keys, and the callbacks that receive them as they stream in. The interface
// adds only the local fields marked below.

export interface RuntimeConnection {
  base_url: string;
  token: string;
}

export interface Attachment {
  name: string;
  media_type: string;
  size: number;
  kind?: string;
  path?: string;
  /** Local only: an object address for a thumbnail of a question just sent. */
  preview_url?: string;
}

export interface Message {
  id: string;
  role: "user" | "assistant" | "system" | string;
  content: string;
  thinking?: string;
  model?: string;
  attachments?: Attachment[];
  /** Why an answer ended before it was complete; the runtime leaves it out otherwise. */
  error?: string;
  created_at: string;
}

export interface Chat {
  id: string;
  title: string;
  model: string;
  created_at: string;
  updated_at: string;
  messages: Message[];
}

export interface Model {
  id: string;
  name: string;
  provider: string;
  parameters: string;
  quantization: string;
  tier: string;
  recommendation: string;
  capabilities: string[];
  supports_image: boolean;
  vision_size?: number;
  vision_installed: boolean;
  source: string;
  recommended: boolean;
  description: string;
  filename?: string;
  size: number;
  min_memory: number;
  context_length: number;
  license: string;
  installed: boolean;
  /** Bytes unfinished downloads of the missing files keep on disk; absent when none. */
  kept_bytes?: number;
}

/** A catalog entry as the models store keeps it, with its download fields. */
export interface ModelEntry extends Model {
  downloading?: boolean;
  download_progress?: number;
  download_completed?: number;
  download_total?: number;
  download_speed?: number;
}

export interface Health {
  status: string;
  version: string;
  engine_available: boolean;
  engine_message: string;
  active_model?: string;
  /** The device the engine computes on: a GPU's name, or "CPU"; empty when there is no engine. */
  engine_device?: string;
  /** That GPU's memory in MiB; 0 for the CPU. */
  engine_device_memory_mib?: number;
}

/** "auto": the GPU when the engine has one; "cpu": never the GPU. */
export type DevicePreference = "auto" | "cpu";

export interface RuntimeSettings {
  context_length: number;
  /** Left out of a change that keeps the stored preference. */
  device?: DevicePreference;
}

export interface Upload {
  name: string;
  media_type: string;
  data: string;
}

/** One line of an event stream: always an object with a "type" key. */
export interface StreamEvent {
  type: string;
  [key: string]: unknown;
}

export type AnswerEventCallback = (event: StreamEvent) => void;

/** A model download's progress: its percentage and bytes so far of the total. */
export type DownloadProgressCallback = (percent: number, completed: number, total: number) => void;

/** A file the shell's picker read: its content in standard base64. */
export interface PickedLocalFile {
  name: string;
  media_type?: string;
  mediaType?: string;
  size?: number;
  data: string;
}

/** The update the shell's updater describes (it also sends currentVersion, date and body). */
export interface AvailableUpdate {
  /** The updater's handle for this description; installing names it. */
  rid: number;
  version: string;
}

/** One progress report of an updater download (see kUpdaterProgressEvent in shell.ts). */
export interface UpdaterProgress {
  rid: number;
  event: "Started" | "Progress" | "Finished";
  data?: { contentLength?: number; chunkLength?: number };
}

export type UpdaterProgressCallback = (progress: UpdaterProgress) => void;
