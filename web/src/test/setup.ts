// Every test starts with a fresh stand-in bridge and clean local storage.
import { afterEach, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { installMockNative } from '../native-mock';

beforeEach(() => {
  localStorage.clear();
  installMockNative();
});

afterEach(() => {
  cleanup();
});
