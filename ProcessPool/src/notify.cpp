/*
 * notify.cpp - the service's one pollable descriptor: an epoll instance
 * that holds the workers' pipe ends and an eventfd the service raises
 * while it has queued work it could hand out.  The epoll descriptor is
 * itself pollable: readable while any of its events is pending, so an
 * event loop watches that single number whatever workers come and go.
 * Level-triggered throughout: an event not taken in keeps it readable,
 * and nothing is lost between two looks.
 */
#include "host.h"

#include <errno.h>
#include <string.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

void notify_create(pTHX_ int *epfd, int *evfd)
{
    /* close-on-exec both: a program a handler runs by exec must not hold
     * them (workers, which are forks, close them at their start) */
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0)
        croak("can't make an epoll descriptor: %s", strerror(errno));
    int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ev < 0) {
        int err = errno;
        close(ep);
        croak("can't make an eventfd: %s", strerror(err));
    }
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN;
    e.data.fd = ev;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
        int err = errno;
        close(ev);
        close(ep);
        croak("can't watch the eventfd: %s", strerror(err));
    }
    *epfd = ep;
    *evfd = ev;
}

int notify_watch(int epfd, int fd, int events)
{
    if (events == 0) {
        /* not there (never added, or closed already): nothing to remove */
        if (epoll_ctl(epfd, EPOLL_CTL_DEL, fd, NULL) != 0 && errno != ENOENT)
            return -1;
        return 0;
    }
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = ((events & 1) ? (uint32_t)EPOLLIN : 0u) | ((events & 2) ? (uint32_t)EPOLLOUT : 0u);
    e.data.fd = fd;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &e) == 0)
        return 0;
    if (errno != ENOENT)
        return -1;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &e);
}

int notify_wake(int evfd)
{
    uint64_t one = 1;
    ssize_t n;
    do
        n = write(evfd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    /* EAGAIN: the counter is at its ceiling, which is raised enough */
    return n == (ssize_t)sizeof one || (n < 0 && errno == EAGAIN) ? 0 : -1;
}

int notify_drain(int evfd)
{
    uint64_t count;
    ssize_t n;
    do
        n = read(evfd, &count, sizeof count);
    while (n < 0 && errno == EINTR);
    /* EAGAIN: it was not raised */
    return n == (ssize_t)sizeof count || (n < 0 && errno == EAGAIN) ? 0 : -1;
}
