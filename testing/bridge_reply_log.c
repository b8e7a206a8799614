/* Loaded with LD_PRELOAD into a program built without any test seam (the release build), so a test
 * can see its page being answered: every reply the program hands back through the window's script
 * bridge is also appended, one line each, to the file named by TAVLEN_REPLY_LOG. The reply itself
 * goes on to WebKit unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;

void webkit_script_message_reply_return_value(WebKitScriptMessageReply* reply, JSCValue* value) {
    static void (*real)(WebKitScriptMessageReply*, JSCValue*);
    if (!real) real = (void (*)(WebKitScriptMessageReply*, JSCValue*))dlsym(RTLD_NEXT, __func__);
    char* (*to_string)(JSCValue*) = (char* (*)(JSCValue*))dlsym(RTLD_DEFAULT, "jsc_value_to_string");
    void (*free_text)(void*) = (void (*)(void*))dlsym(RTLD_DEFAULT, "g_free");
    const char* path = getenv("TAVLEN_REPLY_LOG");
    if (path && to_string && free_text) {
        char* text = to_string(value);
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && text) {
            /* One write per line, so a reader never sees half of one. */
            size_t n = strlen(text);
            char* line = malloc(n + 1);
            if (line) {
                memcpy(line, text, n);
                line[n] = '\n';
                (void)!write(fd, line, n + 1);
                free(line);
            }
        }
        if (fd >= 0) close(fd);
        free_text(text);
    }
    real(reply, value);
}
