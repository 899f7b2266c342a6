import { useCallback, useRef, useState, type ChangeEvent, type DragEvent } from 'react';
import { errorText } from '../format';
import {
  ACCEPT,
  DropRefused,
  extractFileText,
  fileFromDrop,
  NO_TEXT_EXTRACTED,
  readDroppedPath,
  UNSUPPORTED_DROP,
  validateAttachment,
} from './attachments';

export interface FileAttachOptions {
  /** Gets the file's trimmed, non-empty text and its name. */
  onText(text: string, fileName: string): void;
  onError(message: string): void;
}

/** A dropped file path waiting for the user's say before it is read. */
export interface PendingDrop {
  path: string;
  attach(): void;
  cancel(): void;
}

export interface FileAttach {
  dragOver: boolean;
  /** Set while a dropped path waits for the user to confirm or cancel it. */
  pendingDrop: PendingDrop | null;
  dragHandlers: {
    onDragOver(event: DragEvent): void;
    onDragEnter(event: DragEvent): void;
    onDragLeave(event: DragEvent): void;
    onDrop(event: DragEvent): void;
  };
  fileInputRef: React.RefObject<HTMLInputElement | null>;
  handleFileInput(event: ChangeEvent<HTMLInputElement>): Promise<void>;
  ACCEPT: string;
}

/** Validates, reads and hands on one file; every failure ends in `onError`. */
export async function attachFile(file: File, { onText, onError }: FileAttachOptions): Promise<void> {
  const invalid = validateAttachment(file);
  if (invalid) {
    onError(invalid);
    return;
  }
  const text = (await extractFileText(file)).trim();
  if (text) onText(text, file.name);
  else onError(NO_TEXT_EXTRACTED);
}

/** A drop target and a hidden file input that turn files into text. */
export function useFileAttach(options: FileAttachOptions): FileAttach {
  const [dragOver, setDragOver] = useState(false);
  const fileInputRef = useRef<HTMLInputElement | null>(null);
  // The latest callbacks, so that a read that finishes late reports to the current ones.
  const optionsRef = useRef(options);
  optionsRef.current = options;

  const [pendingPath, setPendingPath] = useState<{ path: string; name: string } | null>(null);

  /** Hands one file on; every failure, also of `reading`, ends in `onError`. */
  const handle = useCallback(async (reading: () => Promise<File>) => {
    try {
      await attachFile(await reading(), optionsRef.current);
    } catch (reason) {
      optionsRef.current.onError(errorText(reason));
    }
  }, []);

  const dragHandlers = {
    onDragOver(event: DragEvent) {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(true);
    },
    onDragEnter(event: DragEvent) {
      event.preventDefault();
      event.stopPropagation();
    },
    onDragLeave() {
      setDragOver(false);
    },
    onDrop(event: DragEvent) {
      event.preventDefault();
      event.stopPropagation();
      setDragOver(false);
      let dropped;
      try {
        dropped = fileFromDrop(event.dataTransfer);
      } catch (reason) {
        optionsRef.current.onError(reason instanceof DropRefused ? reason.message : errorText(reason));
        return;
      }
      if (!dropped) {
        optionsRef.current.onError(UNSUPPORTED_DROP);
        return;
      }
      if ('file' in dropped) {
        const { file } = dropped;
        void handle(async () => file);
        return;
      }
      // A path alone is read only with the user's say; one the attachment
      // rules refuse by its type is refused without asking.
      const invalid = validateAttachment({ name: dropped.name, size: 0 });
      if (invalid) {
        optionsRef.current.onError(invalid);
        return;
      }
      setPendingPath(dropped);
    },
  };

  const pendingDrop: PendingDrop | null = pendingPath && {
    path: pendingPath.path,
    attach() {
      setPendingPath(null);
      void handle(() => readDroppedPath(pendingPath));
    },
    cancel() {
      setPendingPath(null);
    },
  };

  const handleFileInput = useCallback(async (event: ChangeEvent<HTMLInputElement>) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    try {
      if (file) {
        try {
          await attachFile(file, optionsRef.current);
        } catch (reason) {
          optionsRef.current.onError(errorText(reason));
        }
      }
    } finally {
      // Cleared so that choosing the same file again fires a change.
      input.value = '';
    }
  }, []);

  return { dragOver, pendingDrop, dragHandlers, fileInputRef, handleFileInput, ACCEPT };
}
