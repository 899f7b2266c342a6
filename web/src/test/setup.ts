// Every test starts with a fresh stand-in bridge and clean local storage.
import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { installMockNative } from '../native-mock';

// pdf.js 4 calls Promise.withResolvers, which Node 20 lacks (the window's web view has it).
if (!('withResolvers' in Promise)) {
  Object.defineProperty(Promise, 'withResolvers', {
    configurable: true,
    writable: true,
    value<T>() {
      let resolve!: (value: T | PromiseLike<T>) => void;
      let reject!: (reason?: unknown) => void;
      const promise = new Promise<T>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      return { promise, resolve, reject };
    },
  });
}

beforeEach(() => {
  localStorage.clear();
  installMockNative();
});

afterEach(() => {
  cleanup();
});
