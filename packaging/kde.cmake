# KWin (KDE Plasma) offers its window list, org_kde_plasma_window_management,
# only to a client whose executable an installed desktop entry names by its
# absolute path and grants the interface. The entry names the installed
# probe: CMAKE_INSTALL_PREFIX as the install (or the package) has it, without
# DESTDIR, which only stages the files.
set(PROBE_APPLICATION_ID io.github.probe.Probe)
install(CODE "
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/${PROBE_APPLICATION_ID}.desktop\")
  message(STATUS \"Installing: \${entry}\")
  file(WRITE \"\${entry}\" \"[Desktop Entry]
Type=Application
Name=probe
Comment=Tells its host application which processes use the microphone and which windows exist
Exec=\${CMAKE_INSTALL_PREFIX}/bin/probe
NoDisplay=true
Terminal=false
X-KDE-Wayland-Interfaces=org_kde_plasma_window_management
\")
")
