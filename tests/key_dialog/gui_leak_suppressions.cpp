// GTK and the libraries below it keep caches (fonts, type registrations, the display connection)
// until the process ends, and LeakSanitizer reports them at exit. A leak whose stack passes through
// one of them is not the dialog's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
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
         "leak:libepoxy.so\n"
         "leak:libgdk_pixbuf\n";
}
