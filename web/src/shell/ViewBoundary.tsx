import { Component, type ErrorInfo, type ReactNode } from 'react';
import { errorText } from '../format';

interface ViewBoundaryProps {
  children: ReactNode;
}

interface ViewBoundaryState {
  failure: { reason: unknown } | null;
}

/**
 * Keeps a fault while drawing one view (a malformed answer from the service,
 * say) inside that view: the navigation and the other views stay usable.
 * Leaving the view and coming back draws it afresh.
 */
export class ViewBoundary extends Component<ViewBoundaryProps, ViewBoundaryState> {
  state: ViewBoundaryState = { failure: null };

  static getDerivedStateFromError(reason: unknown): ViewBoundaryState {
    return { failure: { reason } };
  }

  componentDidCatch(reason: unknown, info: ErrorInfo) {
    console.error('a view failed to draw', reason, info.componentStack);
  }

  render() {
    if (!this.state.failure) return this.props.children;
    return (
      <div className="settings-error" role="alert">
        This view could not be shown ({errorText(this.state.failure.reason)}). Open another tab and come back to try
        again.
      </div>
    );
  }
}
