
let service = null;

function init() {
}

function enable() {
    service = new WindowListService();
    service.enable();
}

function disable() {
    service?.disable();
    service = null;
}
