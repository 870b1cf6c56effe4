// The onboarding done before the pages start: the main window opens on the main view.
if (window.__velnorWatch.page === 'index') localStorage.setItem('velnor.onboarded', '1');
