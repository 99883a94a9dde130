import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { listenForBack } from './backStack';
import { CrashScreen } from './components/CrashScreen';
import { isPhone } from './platform';
import './style.css';

if (isPhone()) {
  document.documentElement.classList.add('mobile');
  listenForBack();
}

// Hidden to the tray, the page's animations pause (the style sheet reads this class).
const followVisibility = () => document.documentElement.classList.toggle('page-hidden', document.visibilityState === 'hidden');
document.addEventListener('visibilitychange', followVisibility);
followVisibility();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <CrashScreen>
      <App />
    </CrashScreen>
  </StrictMode>,
);
