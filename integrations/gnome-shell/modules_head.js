// GNOME Shell 45 and later: an ES module with a default Extension class.
// Generated: edit window_list_service.js and the *_head.js/*_tail.js parts.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Meta from 'gi://Meta';
import Shell from 'gi://Shell';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

