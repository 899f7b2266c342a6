export interface ProfileViewProps {
  /** Signs out and shows the sign-in view. */
  onLogout(): void;
}

export function ProfileView(_props: ProfileViewProps) {
  return <div className="empty-state">Profile</div>;
}
