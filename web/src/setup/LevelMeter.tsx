export interface LevelMeterProps {
  /** Percent of the track, 0-100. */
  level: number;
  /** Percent of the track, 0-100. */
  peak: number;
}

/** The marker is 2 px wide: past 98 % it would leave the track. */
const PEAK_LIMIT = 98;

export function LevelMeter({ level, peak }: LevelMeterProps) {
  return (
    <div className="level-meter">
      <div className="level-bar" style={{ width: `${level}%` }} />
      <div className="level-peak" style={{ left: `${Math.min(peak, PEAK_LIMIT)}%` }} />
    </div>
  );
}
