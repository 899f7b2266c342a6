import { useCallback, useRef, useState, type ChangeEvent, type DragEvent } from 'react';
import { errorText } from '../format';
import {
  ACCEPT,
  extractFileText,
  fileFromDrop,
  NO_TEXT_EXTRACTED,
  UNSUPPORTED_DROP,
  validateAttachment,
} from './attachments';

export interface FileAttachOptions {
  /** Gets the file's trimmed, non-empty text and its name. */
  onText(text: string, fileName: string): void;
  onError(message: string): void;
}

export interface FileAttach {
  dragOver: boolean;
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

  const handle = useCallback(async (pending: Promise<File | null>) => {
    const current = optionsRef.current;
    try {
      const file = await pending;
      if (!file) {
        current.onError(UNSUPPORTED_DROP);
        return;
      }
      await attachFile(file, optionsRef.current);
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
      let pending: Promise<File | null>;
      try {
        pending = fileFromDrop(event.dataTransfer);
      } catch (reason) {
        pending = Promise.reject(reason);
      }
      void handle(pending);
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

  return { dragOver, dragHandlers, fileInputRef, handleFileInput, ACCEPT };
}
