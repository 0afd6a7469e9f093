// The window list of this GNOME Shell on the session bus, read-only.
//
// GNOME Shell refuses its own window introspection to ordinary clients, so
// a process of the user that wants the list front to back asks this small
// service instead. It owns io.github.probe.WindowList1 and exports one
// object with the windows in stacking order and a serial that moves with
// every change a reader could see: a window made or closed, a title, class
// or application changed, the focus or the stacking changed. Nothing here
// changes a window.
//
// Shared by both loaders: extension.js is generated from this file with
// the imports of GNOME Shell 43-44 (legacy) or 45 and later (ES modules).

const BUS_NAME = 'io.github.probe.WindowList1';
const OBJECT_PATH = '/io/github/probe/WindowList1';

const INTERFACE_XML = `
<node>
  <interface name="io.github.probe.WindowList1">
    <method name="GetSerial">
      <arg type="t" name="serial" direction="out"/>
    </method>
    <method name="GetWindows">
      <arg type="t" name="serial" direction="out"/>
      <arg type="a(tsssibsbb)" name="windows" direction="out"/>
    </method>
    <signal name="Changed">
      <arg type="t" name="serial"/>
    </signal>
    <property name="Serial" type="t" access="read"/>
  </interface>
</node>`;

// Window types by name, so that a reader does not depend on the numbering
// of one mutter version.
const WINDOW_TYPE_NAMES = new Map([
    ['NORMAL', 'normal'], ['DESKTOP', 'desktop'], ['DOCK', 'dock'],
    ['DIALOG', 'dialog'], ['MODAL_DIALOG', 'modal-dialog'],
    ['TOOLBAR', 'toolbar'], ['MENU', 'menu'], ['UTILITY', 'utility'],
    ['SPLASHSCREEN', 'splash'], ['DROPDOWN_MENU', 'dropdown-menu'],
    ['POPUP_MENU', 'popup-menu'], ['TOOLTIP', 'tooltip'],
    ['NOTIFICATION', 'notification'], ['COMBO', 'combo'], ['DND', 'dnd'],
    ['OVERRIDE_OTHER', 'override-other'],
]);

// Per-window signals that change what a reader sees.
const WINDOW_SIGNALS = [
    'notify::title', 'notify::wm-class', 'notify::minimized',
    'notify::skip-taskbar', 'notify::gtk-application-id', 'notify::window-type',
];

function windowTypeName(type) {
    for (const [key, name] of WINDOW_TYPE_NAMES) {
        if (Meta.WindowType[key] === type)
            return name;
    }
    return 'other';
}

class WindowListService {
    constructor() {
        this._serial = 1;
        this._ownerId = 0;
        this._exported = null;
        this._displaySignals = [];
        this._trackerSignals = [];
        this._windowSignals = new Map();
        this._emitSource = 0;
        this._fingerprint = null;
        this._shellPid = new Gio.Credentials().get_unix_pid();
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(Gio.DBus.session, OBJECT_PATH);

        const display = global.display;
        const changed = () => this._changed();
        this._displaySignals = [
            display.connect('window-created', (d, window) => {
                this._watch(window);
                this._changed();
            }),
            display.connect('restacked', changed),
            display.connect('notify::focus-window', changed),
        ];
        const tracker = Shell.WindowTracker.get_default();
        this._trackerSignals = [tracker.connect('tracked-windows-changed', changed)];
        for (const actor of global.get_window_actors())
            this._watch(actor.get_meta_window());

        // Named last: a reader that sees the name finds everything in place.
        this._ownerId = Gio.bus_own_name_on_connection(Gio.DBus.session, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        if (this._ownerId)
            Gio.bus_unown_name(this._ownerId);
        this._ownerId = 0;
        if (this._emitSource)
            GLib.source_remove(this._emitSource);
        this._emitSource = 0;
        for (const id of this._displaySignals)
            global.display.disconnect(id);
        this._displaySignals = [];
        const tracker = Shell.WindowTracker.get_default();
        for (const id of this._trackerSignals)
            tracker.disconnect(id);
        this._trackerSignals = [];
        for (const [window, ids] of this._windowSignals) {
            for (const id of ids)
                window.disconnect(id);
        }
        this._windowSignals.clear();
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }

    // ---- D-Bus methods and properties -----------------------------------

    GetSerial() {
        return this._serialOf(this._windows());
    }

    get Serial() {
        return this._serial;
    }

    GetWindows() {
        const windows = this._windows();
        return [this._serialOf(windows), windows];
    }

    // The serial for the list as it is now. The signals move it with each
    // change the shell announces; the list itself is compared too, so that
    // a change no signal told (a shell that lists a window some time after
    // announcing it, say) still moves it before a reader trusts its copy,
    // and readers fed by the signal hear of it.
    _serialOf(windows) {
        const fingerprint = JSON.stringify(windows, (key, value) =>
            typeof value === 'bigint' ? value.toString() : value);
        if (this._fingerprint !== null && fingerprint !== this._fingerprint) {
            this._serial++;
            this._announce();
        }
        this._fingerprint = fingerprint;
        return this._serial;
    }

    // ---- The list --------------------------------------------------------

    // The shell's own surfaces and the desktop's furniture are not
    // application windows: pop-ups without a frame (override-redirect),
    // windows of the shell's own process, and desktop or dock windows kept
    // out of the taskbar (a desktop-icons window, a dock).
    _isShellWindow(window) {
        if (window.is_override_redirect())
            return true;
        if (window.get_pid() === this._shellPid)
            return true;
        const type = window.get_window_type();
        return window.is_skip_taskbar() &&
            (type === Meta.WindowType.DESKTOP || type === Meta.WindowType.DOCK);
    }

    _windows() {
        const windows = global.get_window_actors()
            .map(actor => actor.get_meta_window())
            .filter(window => window && !this._isShellWindow(window));
        // Bottom first; readers want the front first.
        const stacked = global.display.sort_windows_by_stacking(windows).reverse();
        const focus = global.display.focus_window;
        const tracker = Shell.WindowTracker.get_default();
        return stacked.map(window => {
            const app = tracker.get_window_app(window);
            const pid = window.get_pid();
            return [
                window.get_id(),
                window.get_title() ?? '',
                window.get_wm_class() ?? '',
                app ? app.get_id() ?? '' : '',
                pid > 0 ? pid : 0,
                window === focus,
                windowTypeName(window.get_window_type()),
                window.is_skip_taskbar(),
                window.minimized,
            ];
        });
    }

    _watch(window) {
        if (!window || this._windowSignals.has(window))
            return;
        const ids = WINDOW_SIGNALS.map(name => window.connect(name, () => this._changed()));
        ids.push(window.connect('unmanaged', () => {
            for (const id of this._windowSignals.get(window) ?? [])
                window.disconnect(id);
            this._windowSignals.delete(window);
            this._changed();
        }));
        this._windowSignals.set(window, ids);
    }

    // The serial moves at once, so a reader asking after a change sees it;
    // the signal goes out once per turn of the main loop, however many
    // changes the turn held (a client rewriting its title in a loop makes
    // no flood on the bus).
    _changed() {
        this._serial++;
        this._announce();
    }

    _announce() {
        if (this._emitSource)
            return;
        this._emitSource = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
            this._emitSource = 0;
            if (this._exported) {
                this._exported.emit_signal('Changed', new GLib.Variant('(t)', [this._serial]));
                this._exported.emit_property_changed('Serial', new GLib.Variant('t', this._serial));
            }
            return GLib.SOURCE_REMOVE;
        });
    }
}
