import type { AudioDevice } from '../native';

/** Capture endpoints: the microphones. */
export function microphonesOf(devices: readonly AudioDevice[]): AudioDevice[] {
  return devices.filter((device) => device.is_input && !device.is_monitor);
}

/** Render endpoints captured by loopback: the system-audio sources. */
export function systemSourcesOf(devices: readonly AudioDevice[]): AudioDevice[] {
  return devices.filter((device) => device.is_input && device.is_monitor);
}

/** The default entry of a list, else its first; empty when the list is. */
export function defaultDeviceId(devices: readonly AudioDevice[]): string {
  return (devices.find((device) => device.is_default) ?? devices[0])?.name ?? '';
}

export function deviceLabel(device: AudioDevice): string {
  return device.is_default ? `${device.display_name} (default)` : device.display_name;
}
