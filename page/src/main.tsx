import { render } from 'preact';
import { App } from './ui/App';
import { runUpdateCheck } from './update';
import * as signaling from './signaling/client';
import * as peer from './signaling/peer';
import * as auth from './sharing/caller-auth';
import './styles.css';

// End-to-end test builds reach the page's modules here; a release build has no such door.
if (__FERRYHOLD_TEST_HOOKS__) Object.assign(window, { __ferryholdTest: { signaling, peer, auth } });

render(<App onFirstShown={() => void runUpdateCheck()} />, document.getElementById('root')!);
