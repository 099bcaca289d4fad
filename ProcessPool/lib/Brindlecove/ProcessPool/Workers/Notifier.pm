package Brindlecove::ProcessPool::Workers::Notifier;

# The service's one descriptor for its whole life: an epoll descriptor
# that holds every worker's reply pipe (readable: a reply or an end to
# take in), the input pipes of those with bytes waiting to be written,
# and an eventfd raised while requests are queued that a worker has room
# for.  An event loop watches it alone; step takes in what it shows.
#
# Fields: ep and ev (the two descriptors), woken (set once wake raised ev:
# the next wake need not write), pid and tid (where it was made: see DESTROY),
# ids (what each descriptor of the service's own is, for new workers to
# close them while they still are that: these two and any duplicate made
# for a loop).

use strict;
use warnings;
use POSIX ();
use Brindlecove::ProcessPool::Notify ();

our $VERSION = '1.00';

sub new {
    my ($class) = @_;
    my $n = bless { woken => 0, ids => {}, pid => $$, tid => _tid() }, $class;
    @$n{qw(ep ev)} = Brindlecove::ProcessPool::Notify::create();
    $n->keep($_) for @$n{qw(ep ev)};
    return $n;
}

# The ithread this runs in (0 without threads).
sub _tid { $INC{'threads.pm'} ? threads->tid : 0 }

# One its maker never got (a signal handler died while it was made: an
# alarm around new) closes its descriptors; so does one whose service
# went without shutdown.  Only where it was made: a fork's copy or a
# thread's clone names the same numbers, which are not theirs to close.
sub DESTROY {
    my ($n) = @_;
    return unless $n->{pid} && $n->{pid} == $$ && $n->{tid} == _tid();
    local ($!, $@);
    $n->close;
}

sub fileno { $_[0]{ep} }

# Records descriptor $fd as one of the service's own.
sub keep { $_[0]{ids}{ $_[1] } = readlink("/proc/self/fd/$_[1]") }

sub forget { delete $_[0]{ids}{ $_[1] } }

sub ids { $_[0]{ids} }

# What worker $w's pipes are watched for: its replies while $read, its
# input while bytes wait for it.  Set only when it changes: one system
# call, not one a write.
# The descriptor is read once: an abort from a signal handler may close
# it between two statements, and a closed number fails its call (EBADF),
# which the interrupted call then reports as the service shut down.
sub watch {
    my ($n, $w, $read) = @_;
    my $ep = $n->{ep};
    return unless defined $ep;
    my $out = @{ $w->{outq} } ? 1 : 0;
    if (($w->{watch_in} // -1) != $read) {
        defined Brindlecove::ProcessPool::Notify::watch($ep, $w->{rfd}, $read)
            or die "can't watch worker $w->{pid}'s replies: $!";
        $w->{watch_in} = $read;
    }
    if (($w->{watch_out} // 0) != $out) {
        defined Brindlecove::ProcessPool::Notify::watch($ep, $w->{wfd}, $out ? 2 : 0)
            or die "can't watch worker $w->{pid}'s input: $!";
        $w->{watch_out} = $out;
    }
}

# Worker $w's pipes leave the descriptor: it is ending, and they are
# closed once it is reaped (a number reused by a new pipe must not meet
# an old registration).
sub unwatch {
    my ($n, $w) = @_;
    my $ep = $n->{ep};
    return unless defined $ep;
    Brindlecove::ProcessPool::Notify::watch($ep, $w->{$_}, 0) for qw(rfd wfd);
    $w->{watch_in} = $w->{watch_out} = 0;
}

# Raises the eventfd (step has queued work to hand out), unless it is up.
sub wake {
    my ($n) = @_;
    return if $n->{woken} || !defined $n->{ev};
    defined Brindlecove::ProcessPool::Notify::wake($n->{ev})
        or die "can't raise the service's eventfd: $!";
    $n->{woken} = 1;
}

# A round hands out what it can: what was queued is taken in.  Lowered
# whatever woken says: a signal handler that died in wake, between the
# write and the flag (an alarm around a burst of submits), left it raised
# unflagged, and a loop watching the descriptor would spin for ever.  (A
# read that finds it down costs a system call a round.)
sub unwake {
    my ($n) = @_;
    return unless defined $n->{ev};
    defined Brindlecove::ProcessPool::Notify::drain($n->{ev})
        or die "can't lower the service's eventfd: $!";
    $n->{woken} = 0;
}

sub close {
    my ($n) = @_;
    for my $k (qw(ep ev)) {
        my $fd = delete $n->{$k};
        POSIX::close($fd) if defined $fd;
    }
    $n->{ids} = {};
    $n->{woken} = 0;
}

1;
