/*
   Linked into the web view helper in the sanitizer builds only: LeakSanitizer's hook that
   turns its check at exit off for this one program. The helper is a GTK and WebKit program,
   and GTK, Pango, fontconfig and WebKit keep their caches until the process ends without
   freeing them: every report would be one of theirs, and every stack of the helper runs
   through gtk_main, so no narrower suppression can tell them from ours. AddressSanitizer and
   UBSan still check the helper.
*/
int __lsan_is_turned_off (void);

int __lsan_is_turned_off (void)
{
    return 1;
}
