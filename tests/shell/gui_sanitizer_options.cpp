// GTK, WebKit and the libraries below them keep caches (fonts, type registrations, the display
// connection) until the process ends, and LeakSanitizer reports those at exit. A leak whose stack
// passes through one of them is not one of ours. GTK's accessibility bridge talks to the session's
// accessibility bus through libdbus, whose connection lives as long as the process; its stack ends
// inside libdbus, which nothing of ours calls.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libfreetype.so\n"
         "leak:libX11.so\n"
         "leak:libxcb.so\n"
         "leak:libatk\n"
         "leak:libatspi.so\n"
         "leak:libdbus-1.so\n"
         "leak:libepoxy.so\n"
         "leak:libgdk_pixbuf\n"
         "leak:libsoup-3.0.so\n";
}
