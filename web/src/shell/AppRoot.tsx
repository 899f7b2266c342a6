export function AppRoot() {
  return <div className="app-shell" />;
}
