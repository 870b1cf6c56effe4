// For the update test: on a fresh start, waits until the update's announcement has reached the page
// (its own listener hears it) while the onboarding shows, walks the onboarding to the main view and
// reports the update banner's text there.
(() => {
  const { page, report, until, text } = window.__velnorWatch;
  if (page !== 'index') return;
  let announced = null;
  window.__VELNOR__.listen('update-available', (version) => {
    announced = version;
  });
  const button = (label) => [...document.querySelectorAll('button')].find((b) => text(b) === label && !b.disabled);
  const press = async (label) => (await until(() => button(label), `the button "${label}"`, 120_000)).click();
  const walk = async () => {
    await until(() => button('Get started'), 'the onboarding');
    report('announced', await until(() => announced, 'the announcement', 240_000));
    // Welcome and permissions (both granted on this X server and sound server), the hotkey, usage data
    // and cleanup declined, then the try-it step once the model is loaded, skipped.
    await press('Get started');
    await press('Continue');
    await press('Looks good');
    await press('No thanks');
    await press('Not now');
    await until(() => document.querySelector('.onb-step.tryit'), 'the try-it step', 240_000);
    await press('Skip');
    const banner = await until(() => document.querySelector('.banner-update .banner-text'), 'the update banner');
    report('update_banner', text(banner));
  };
  window.addEventListener('load', () => walk().catch((e) => report('failed', String(e))));
})();
