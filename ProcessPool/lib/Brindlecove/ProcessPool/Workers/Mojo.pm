package Brindlecove::ProcessPool::Workers::Mojo;

# The service driven by Mojo::IOLoop's singleton: submit_p's promises, and
# the watcher and timer that run step while requests are outstanding and
# are removed once none are, so that the loop's start can return.  Mojo
# is loaded on the first submit_p, never before.
#
# The reactor watches a duplicate of the service's descriptor (its handle
# would close what it holds), opened once and kept until shutdown:
# closing a duplicate of an epoll descriptor that is still open elsewhere
# leaves it registered in the reactor's own epoll set (EV's), which then
# learns of it only through spurious events.  Workers close the duplicate
# too.  The reactor is remembered: the singleton's may be replaced between
# rounds.  The state lives in the service's {mojo}: fh (the duplicate),
# reactor, watching, probed (the watcher known to be there since the last
# sync), timer, on_reset (its subscription to the loop's reset event).

use strict;
use warnings;
use Scalar::Util ();

our $VERSION = '1.00';

# The class of the callbacks that settle submit_p's promises.
use constant SETTLE => 'Brindlecove::ProcessPool::Workers::Mojo::Settle';

# A Mojo::Promise of the reply to $req (rejected with the error).
sub promise {
    my ($svc, $req) = @_;
    # loaded once; a burst of promises does not ask again
    unless ($INC{'Mojo/IOLoop.pm'} && $INC{'Mojo/Promise.pm'}
            || eval { require Mojo::Promise; require Mojo::IOLoop; 1 }) {
        (my $e = $@) =~ s/ \(\@INC[^)]*\)//;
        $e =~ s/\s+\z//;
        Brindlecove::ProcessPool::Workers::_croak("submit_p needs Mojolicious (Mojo::Promise, Mojo::IOLoop): $e");
    }
    my $p = Mojo::Promise->new;
    $svc->{mojo} ||= {};    # (its submit keeps watching for it)
    # (of a class of its own: see step_aside)
    # queued for the loop to send (see _submit)
    $svc->_submit($req, (bless sub { defined $_[1] ? $p->reject($_[1]) : $p->resolve($_[0]) }, SETTLE), 1);
    if ($svc->{in_pump}) {
        # made in a callback: the watcher told at once
        keep_watching($svc);
        $svc->{notify}->wake;
    }
    return $p;
}

# After a submit: the service watched while requests are outstanding.
# Already watched, its watcher and timer serve the new request too (a
# burst of submit_p does not set the timer again for each).
sub keep_watching {
    my ($svc) = @_;
    my $m = $svc->{mojo};
    sync($svc) unless $m->{timer} && watched($m);
}

# Whether the reactor still has the service's watcher: Mojo::IOLoop->reset
# (between tests, say) drops every watcher of the reactor it keeps.  A
# reactor's watch croaks for a handle it does not watch, but asking costs
# more than the rest of a submit_p (EV restarts its watcher), so it is
# asked once a sync, and the loop's reset event (Mojolicious 8.10; known
# here by Mojo::Promise's timeout, of 8.12) says when to ask again.  An
# older loop is asked on every submit_p.
sub watched {
    my ($m) = @_;
    return 0 unless $m->{watching} && $m->{reactor} == Mojo::IOLoop->singleton->reactor;
    return 1 if $m->{probed} && $m->{on_reset};
    return $m->{probed} = eval { $m->{reactor}->watch($m->{fh}, 1, 0); 1 } ? 1 : 0;
}

# Follows the singleton loop's reset: the watcher is gone with it, and so
# is this subscription (the loop drops its own subscribers after it
# emits): the next sync subscribes again.
sub follow_reset {
    my ($m) = @_;
    return undef unless Mojo::Promise->can('timeout');
    Scalar::Util::weaken(my $weak = $m);
    return Mojo::IOLoop->singleton->on(reset => sub {
        return unless $weak;
        $weak->{probed} = 0;
        delete $weak->{on_reset};
    });
}

# After submit_p and every step it runs: while requests are outstanding,
# an I/O watcher on the descriptor and a timer of next_check in the
# reactor; with none (or once shut), neither.
sub sync {
    my ($svc) = @_;
    my $m = $svc->{mojo} ||= {};
    if (my $old = $m->{reactor}) {
        $old->remove(delete $m->{timer}) if $m->{timer};
        my $stale = $svc->{shut} || $old != Mojo::IOLoop->singleton->reactor;
        # reset: the reactor dropped the watcher itself
        $m->{probed} = 0;
        $m->{watching} = 0 if !$stale && $m->{watching} && !watched($m);
        if ($m->{watching} && ($stale || !$svc->pending)) {
            $old->remove($m->{fh});
            $m->{watching} = 0;
        }
        delete $m->{reactor} if $stale;
    }
    return leave($svc) if $svc->{shut};
    return unless $svc->pending;
    my $reactor = $m->{reactor} ||= Mojo::IOLoop->singleton->reactor;
    $m->{fh} ||= duplicate($svc);
    $m->{on_reset} ||= follow_reset($m);
    unless ($m->{watching}) {
        $reactor->io($m->{fh} => step_sub($svc))->watch($m->{fh}, 1, 0);
        $m->{watching} = $m->{probed} = 1;
    }
    $m->{timer} = $reactor->timer($svc->next_check, step_sub($svc));
}

# What the watcher and the timer run: a step, then sync again.
sub step_sub {
    my ($svc) = @_;
    Scalar::Util::weaken(my $weak = $svc);
    return sub {
        return unless $weak && !$weak->{shut};
        return forsake($weak) unless $weak->_owned_here;
        return step_aside($weak) if $weak->{in_pump};
        my $ok = eval { $weak->_step; 1 };
        my $e = $@;
        # (a callback may have dropped the last reference to the service)
        sync($weak) if $weak && !$weak->{shut};
        die $e unless $ok;
    };
}

# The loop run from inside a callback of the service (a promise's wait
# there): step can't run until the callback returns, so no promise of the
# service can be kept until then, and the loop would call the watcher
# again for ever (Mojo's wait starts the loop until its promise is
# settled; 100% CPU).  So the watcher and timer are taken away, and every
# promise of the service is settled now: those whose replies are in
# already with them (their callbacks, still to run, find them settled),
# the others rejected.  The call that runs the callback goes on with the
# service: their requests are still answered, into promises settled, and
# the next submit_p or submit watches it again.
sub step_aside {
    my ($svc) = @_;
    forsake($svc);
    my ($answered, $unanswered) = $svc->_owed_calls;
    ref $_->[0] eq SETTLE && $_->[0]->($_->[1], $_->[2]) for @$answered;
    ref $_ eq SETTLE && $_->(undef, "a promise of the service can't be waited for inside one of its callbacks")
        for @$unanswered;
}

# The watcher and timer taken out of the reactor.  So leave them a
# process forked with the loop (whose copy of the service is its
# parent's, and does nothing there: its step would croak, and the loop
# call the watcher again for ever), and step_aside.
sub forsake {
    my ($svc) = @_;
    my $m = $svc->{mojo};
    my $reactor = $m->{reactor} or return;
    $reactor->remove(delete $m->{timer}) if $m->{timer};
    $reactor->remove($m->{fh}) if $m->{watching};
    $m->{watching} = $m->{probed} = 0;
}

sub duplicate {
    my ($svc) = @_;
    open(my $fh, '<&', $svc->fileno) or die "can't duplicate the service's descriptor: $!";
    $svc->{notify}->keep(CORE::fileno($fh));
    return $fh;
}

# The service is shut: its duplicate closed, nothing of it left in Mojo.
sub leave {
    my ($svc) = @_;
    my $m = delete $svc->{mojo} or return;
    # (the loop may be gone already at global destruction)
    eval { Mojo::IOLoop->singleton->unsubscribe(reset => $m->{on_reset}) } if $m->{on_reset};
    if (my $fh = $m->{fh}) {
        $svc->{notify}->forget(CORE::fileno($fh)) if $svc->{notify};
        close $fh;
    }
}

1;
