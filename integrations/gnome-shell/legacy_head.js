// GNOME Shell 43 and 44: the legacy loader (imports, init/enable/disable).
// Generated: edit window_list_service.js and the *_head.js/*_tail.js parts.
'use strict';

const {Gio, GLib, Meta, Shell} = imports.gi;

