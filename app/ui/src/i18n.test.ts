import { describe, expect, it } from 'vitest';
import { bn, en, fill, localDigits, makeTranslator } from './i18n';

// The keys in the order the tables must hold them.
const ORDER = `
n_schedule_start n_schedule_stop n_data_limit n_when_done n_settings_damaged n_list_unsaved n_list_saved n_files_kept n_files_unreachable n_files_unwritable n_files_unrecorded n_not_removed n_wait_wifi_only n_wait_data_limit n_net_ok not_on_phone_yet no_app
digits
app addUrl resume pause resumeAll pauseAll delete settings all statusGroup unfinished finished categories video music compressed
documents programs images torrent other colName colSize colProgress colSpeed colEta colStatus Queued Downloading Paused Completed
Failed Probing Merging Converting installing_tools no_peers waiting_same_torrent empty totalSpeed active whenDone wd_none wd_exit wd_sleep wd_shutdown
whenDoneHint
openFile openFolder copyLink linkCopied segments saveTo connections parts downloadingNow liveDone livePeak
fromShare fromBrowser url openTorrent torrentFiles loadFiles loadingFiles selected selectAll selectNone browse fileName quality best
worst mp3 qualityChecking qualityUnknown qualityReal subtitles subtitleLangs thumbEmbed thumbCover thumbFile playlist loadPlaylist
loadingPlaylist advanced referer cookie cancel later startNow invalidUrl folder_is_file folder_not_creatable folder_not_writable
alreadyListed alreadyListedDir alreadyListedName alreadyListedBoth alreadyListedSome
phoneFolder
downloadFolder categoryFolders maxConcurrent defaultConnections speedLimit convertMp4 keepTs tray browserConfirm bgButton
browserSection hostOk extensionId torrentSection torrentDht torrentListen seedRatio uploadLimit torrentHandler handlerOn handlerOff
setDefault unsetDefault defaultApps restartNote networkSection multiNetwork multiNetworkHint usedThisMonth monthlyLimit resetUsage
notConnected kind_wifi kind_ethernet kind_mobile kind_other refresh scheduleSection scheduleOn startAt stopAt days day0 day1 day2
day3 day4 day5 day6 toolsSection src_bundled src_app src_system src_missing install update autoUpdateTools thumbEmbedDefault
thumbFileDefault defaultSubs language theme themeSystem themeLight themeDark save
updateAvail updateHint updHintPc updNow updDownloading updInstalling updSection updCurrent updLatest updCheck updChecking
updCheckFailed updAutoPc updAutoPhone updateGet updateLater bgBanner bgShow bgTitle bgIntro bgConnected bgNotYet bgLastSeen
hostMissing bgChromium bgS1 bgS2 bgS3 bgS4 bgS5 bgFolder bgCopyPath bgCopied bgNotInstalled bgFirefoxNote bgDone confirmDelete
alsoDeleteFile deleteMore
tabActive tabDone share emptyPhone emptyDone clipNoLink clipSeveral clipFound add no phoneDataSection wifiOnly mobileDataLimit mobileDataUsed
`
  .trim()
  .split(/\s+/);

describe('text tables', () => {
  it('hold the 238 keys in order, both of them', () => {
    expect(ORDER).toHaveLength(238);
    expect(Object.keys(en)).toEqual(ORDER);
    expect(Object.keys(bn)).toEqual(ORDER);
  });

  it('have a text for every key in both languages', () => {
    for (const key of ORDER) {
      expect(en[key].trim(), key).not.toBe('');
      expect(bn[key].trim(), key).not.toBe('');
    }
  });

  it.each([
    ['app', 'ORVA Download Manager', 'ORVA ডাউনলোড ম্যানেজার'],
    ['addUrl', 'Add URL', 'লিংক যোগ'],
    ['Probing', 'Connecting…', 'সংযোগ হচ্ছে…'],
    ['installing_tools', 'Getting helper programs (first time only)…', 'দরকারি টুল নামানো হচ্ছে (শুধু প্রথমবার)…'],
    ['not_on_phone_yet', 'Torrents are not in the phone app yet - coming soon.', 'টরেন্ট এখনো মোবাইল অ্যাপে নেই — শীঘ্রই আসছে।'],
    ['empty', 'No downloads yet. Click “Add URL” or paste a link (Ctrl+V).', 'এখনো কোনো ডাউনলোড নেই। “লিংক যোগ” চাপুন বা লিংক পেস্ট করুন (Ctrl+V)।'],
    // The program shuts down with "shutdown -h +1": "shutdown -c" is what cancels it.
    ['whenDoneHint', 'Runs once, then goes back to “Do nothing”. Shut down waits 60 s (cancel: shutdown -c).', 'একবারই চলে, তারপর আবার “কিছু করবে না” হয়ে যায়। বন্ধ হওয়ার আগে ৬০ সেকেন্ড অপেক্ষা করে (বাতিল: shutdown -c)।'],
    ['bgChromium', 'Chrome · Edge · Brave · Opera', undefined],
    ['updateAvail', 'New version {v} is available', 'নতুন ভার্সন {v} এসেছে'],
    ['bgLastSeen', 'last seen {d}', 'শেষ দেখা {d}'],
    ['later', 'Add paused', 'পরে শুরু করব'],
  ])('%s reads as written', (key, english, bengali) => {
    expect(en[key]).toBe(english);
    if (bengali !== undefined) expect(bn[key]).toBe(bengali);
  });

  it('keep placeholders, Latin zeros in hints and Bengali digits in sentences', () => {
    for (const key of ORDER) {
      for (const ph of ['{v}', '{d}', '{n}']) expect(bn[key].includes(ph), `${key} ${ph}`).toBe(en[key].includes(ph));
      if (en[key].includes('(0 =') || en[key].includes(', 0 =')) expect(bn[key], key).toMatch(/0 =/);
      if (/\b(2 minutes|step \d|60 s|6 hours)\b/.test(en[key])) expect(bn[key], key).not.toMatch(/[1-9]/);
    }
  });
});

describe('makeTranslator', () => {
  const tables = { en: { a: 'A', b: 'B' }, bn: { a: 'আ' } };
  it.each([
    ['bn', 'a', 'আ'],
    ['bn', 'b', 'B'],
    ['bn', 'zzz', 'zzz'],
    ['en', 'a', 'A'],
    ['fr', 'a', 'A'],
    ['fr', 'zzz', 'zzz'],
    ['toString', 'a', 'A'],
  ])('%s: %s → %s', (lang, key, text) => {
    expect(makeTranslator(lang, tables)(key)).toBe(text);
  });

  it('speaks the real tables', () => {
    expect(makeTranslator('en')('pause')).toBe('Pause');
    expect(makeTranslator('bn')('pause')).toBe('থামান');
    expect(makeTranslator('bn')('n_abc')).toBe('n_abc');
  });

  it('fills the first placeholder once, as plain text', () => {
    expect(fill('v{v} and {v}', 'v', '$&2.0')).toBe('v$&2.0 and {v}');
  });
});

describe('localDigits', () => {
  it.each([
    ['en', 2002, '2002'],
    ['bn', 2002, '২০০২'],
    ['bn', '9/12', '৯/১২'],
    ['bn', 0, '০'],
    ['fr', 1999, '1999'],
  ])('%s: %j reads %s', (language, value, expected) => {
    expect(localDigits(value, makeTranslator(language))).toBe(expected);
  });

  it('leaves a text alone for a table without the ten digits', () => {
    expect(localDigits(42, makeTranslator('xx', { en: { digits: '01' } }))).toBe('42');
  });
});
