// Shown in place of the whole page when rendering fails; downloads keep running in the program.
import { Component, type ErrorInfo, type ReactNode } from 'react';

const TEXTS = {
  en: ['Something went wrong', 'Running downloads were not stopped. Reload the window.', 'Reload'],
  bn: ['কিছু একটা ভুল হয়েছে', 'চলমান ডাউনলোড বন্ধ হয়নি। জানালাটা আবার চালু করুন।', 'আবার চালু করুন'],
} as const;

export class CrashScreen extends Component<{ children: ReactNode }, { error: unknown; failed: boolean }> {
  state = { error: null as unknown, failed: false };

  static getDerivedStateFromError(error: unknown) {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    const lang = document.documentElement.getAttribute('lang') ?? '';
    const [heading, body, reload] = lang === 'bn' || lang === '' ? TEXTS.bn : TEXTS.en;
    const error = this.state.error;
    const message = error instanceof Error ? error.message : String(error);
    return (
      <div className="crash">
        <h2>{heading}</h2>
        <p>{body}</p>
        <button className="btn primary" onClick={() => window.location.reload()}>
          {reload}
        </button>
        <pre className="crash-message">{message}</pre>
      </div>
    );
  }
}
