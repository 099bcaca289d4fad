package Brindlecove::ProcessPool::Frame;

use strict;
use warnings;

our $VERSION = '1.00';

# The functions are native: Brindlecove::ProcessPool's shared object
# registers them in this package when it loads.
use Brindlecove::ProcessPool ();

# The text of $e, what a handler died with, for its E item: an object
# made a string by its overloading, which may die in turn; $default for
# an error that is empty.  It never dies.  The native answer loop calls
# it for an error that is a reference.
sub error_text {
    my ($e, $default) = @_;
    local $@;
    my $text = eval { defined $e ? "$e" : '' };
    unless (defined $text) {
        my $why = ref $@ ? 'it died with an object too' : $@ =~ s/\n\z//r;
        $text = sprintf('died with a %s object whose string form died: %s', ref $e, $why);
    }
    return length $text ? $text : defined $default ? $default : 'died';
}

1;
__END__

=head1 NAME

Brindlecove::ProcessPool::Frame - typed batches of values as bytes, both ways

=head1 SYNOPSIS

    use Brindlecove::ProcessPool::Frame;

    # parent: a batch of requests, sent in payloads of at most 100
    my $items = Brindlecove::ProcessPool::Frame::pack_requests(\@requests);
    my $off = 0;
    while ($off < length $items) {
        my ($count, $end) = Brindlecove::ProcessPool::Frame::cut($items, $off, 100);
        send_payload(pack('L', $count) . substr($items, $off, $end - $off));
        $off = $end;
    }

    # worker: the requests, then the replies with the failures by index
    my ($req) = Brindlecove::ProcessPool::Frame::unpack_items($payload, 0);
    my $reply = Brindlecove::ProcessPool::Frame::pack_replies(\@replies, \%failed);

    # parent: the replies, and the messages of those that failed
    my ($replies, $errors) = Brindlecove::ProcessPool::Frame::unpack_items($reply, 0);

=head1 DESCRIPTION

The native framing of the worker service's batches: values become typed
items, items travel in payloads, payloads become values again.  Nothing
is stringified that need not be: undef stays undef, a character string
comes back with its characters, and a reference (an object too, overloaded
or not) is copied whole.  A reference to I<plain data> (below) is written
and read natively, as C<P> nodes; any other reference is copied by
L<Storable>, which is loaded the first time one is met.

=head2 Format

Both ends run on one machine: lengths and counts are 32-bit integers in
the host's byte order (C<pack('L')>).  An I<item> is a type byte, then for
every type but C<U> a length and that many bytes:

    U   undef (no length, no bytes)
    B   a byte string: any other defined plain scalar without the UTF-8
        flag (an integer too), as its string form
    N   a floating-point number that has no string form: the double, in
        a length of 8 (a long double that a double can't hold goes as B)
    C   a character string (the UTF-8 flag): its UTF-8 bytes
    P   a reference to plain data: its node (below)
    S   any other reference: Storable::freeze's image of it
    E   an error message (replies only): its UTF-8 bytes

An I<item list> is items one after the other.  A I<payload> is a count
followed by an item list of exactly that many items, and nothing after it.
An item holds at most 4 GiB - 1 bytes.

=head2 Plain data

The bytes of a C<P> item are one I<node>, the reference itself.  A node
is a tag byte and what the tag says follows (lengths and counts 32-bit,
numbers 8 bytes, all in the host's byte order):

    u   undef
    b   a byte string: its length, its bytes
    c   a character string: its length, its UTF-8 bytes
    i   an integer: 64 bits, signed (pack 'q')
    v   an integer above the signed range: 64 bits, unsigned (pack 'Q')
    n   a floating-point number: a double (pack 'd')
    a   a reference to an array: a count, then that many nodes
    h   a reference to a hash: a count, then that many pairs of a key (a
        b or c node) and a value node
    r   a reference to a scalar: the node of that scalar
    o   a blessed reference: its class name (a b or c node), then the
        reference's own a, h or r node

So C<{ k =E<gt> [1] }> is C<h>, 1, C<b>, 1, C<k>, C<a>, 1, C<i>, 1.
References nest at most 512 deep (the item's own counting 1; C<o> adds no
level); a hash key holds less than 2 GiB; a character string holds code
points up to 0x7FFFFFFF.

A reference is plain data when everything it reaches is: arrays, hashes
and scalars, blessed or not, each met once.  A scalar is read from its
flags, as they stand, with no magic run: its string when it has one (as
C<B> and C<C> items), else its integer, else its number, else undef.  A
hash is read without its iterator (C<each> goes on where it was).  An
overloaded object is plain data: its overloading is not called.  A
tainted scalar is plain data too, and taints the packed bytes.  Anything
else anywhere in the value makes the whole item C<S>, so that Storable
keeps what the nodes cannot say or refuses the value with its own
message, as for any reference:

=over 4

=item * magic: a tied array, hash or scalar, a vstring, a scalar with
get-magic of any kind (magic that only caches, such as the UTF-8 length
cache or C<$#array>'s, does not count);

=item * a weak reference; a restricted hash (L<Hash::Util>);

=item * an object whose class has a C<STORABLE_freeze> method (inherited
too): its hooks run;

=item * code, a glob, an I/O handle, a format, a regexp, an lvalue;

=item * an array, hash or scalar reached twice, shared or in a cycle:
Storable keeps the sharing;

=item * references nested deeper than 512; a character above 0x7FFFFFFF.

=back

Read back, a C<P> item gives new arrays, hashes and scalars (the hash
sized for its keys at once), blessed into their classes by name (a class
not loaded is made, as Storable does).  The whole node is checked before
any value is made.

=head1 FUNCTIONS

=head2 pack_requests(\@values)

The item list of every element, in order; an element that does not exist
is undef.  Each element's get-magic runs once.  A reference to plain data
is a C<P> item, any other one an C<S> item.  A glob, a string flagged as
characters whose bytes are not well-formed UTF-8, or a reference that
Storable refuses (code, a glob, an I/O handle, anywhere in it), dies with
C<request N can't be copied to a worker: REASON>, N the element's index from
0, REASON Storable's message without its location (C<it is a glob> for a
glob value); nothing is returned then.  The elements there are when the call
starts are packed: one that Perl code run meanwhile (a Storable hook) has
removed is packed as undef.

=head2 pack_payload(\@values, $from = 0, $count = all)

A whole payload of C<$count> elements from index C<$from> on: their count
(32 bits, host order), then their items as C<pack_requests> packs them, in
one buffer, so that a batch taken from one array is not copied again to
put its count in front.  It refuses a value as C<pack_requests> does,
naming its index in the array.

=head2 cut($items, $offset, $max)

From byte C<$offset> of an item list, at most C<$max> whole items: returns
C<($count, $end)>, how many and the offset after them.  At the end of the
list, fewer (none at its very end).

=head2 pack_replies(\@values, \%errors)

A payload of every element.  An index that is a key of %errors (a decimal
number) becomes an C<E> item of that message (its UTF-8 bytes when it holds
characters) instead of its value; a value that Storable refuses, or a
string flagged as characters that is not UTF-8, becomes the error C<its
reply can't be copied to the parent: REASON>.  It does not die for an
item.

=head2 unpack_items($payload, $offset = 0)

Reads the payload at byte C<$offset> of the string: returns
C<(\@values, \%errors)>, new scalars throughout.  An C<E> item gives undef
in @values and its message in %errors under its index (flagged as
characters when its bytes beyond ASCII are valid UTF-8).  From a tainted
payload, every value is tainted (in a C<P> item, every reference and
scalar it holds too).  Storable::thaw runs for each C<S> item; one that
dies (a C<STORABLE_thaw> hook, say) or gives no reference fails that item
alone: undef, and C<can't be thawed: REASON> in %errors under its index.

=head2 split_items($payload, $offset = 0)

A payload of one item for each item of the payload, in order: to try a
batch again one request at a time.

=head2 count($payload, $offset = 0)

The payload's count, once the whole payload is checked.

=head2 count_byte($bytes, $byte)

How many bytes of C<$bytes> are C<$byte> (a string of one byte): the
records of a block, by their one-byte separator, counted eight bytes a
step.

=head2 all_plain(\@values)

True when every element is a plain value that C<pack_requests> writes
without running Perl code and can't refuse: undef, a number, a string
(not too long for an item; if flagged as characters, UTF-8), no magic,
no reference.  It reads flags only.

=head2 plain_data(\@values)

True when every element is a plain value or a reference to plain data
that C<pack_requests> writes as a C<P> item without running Perl code:
unblessed arrays, hashes and scalars, nothing tied, weak or reached
twice, at most 64 deep.  It reads flags only.

=head2 answer($handler, $payload, $offset = 0)

The worker's side of a payload of requests in one call: each request is
read, C<$handler> called on it in scalar context (with C<$_> set to it
too, inside an eval), and its reply packed, as C<pack_replies> would pack
it; what the handler dies with becomes the request's C<E> item (see
C<error_text>).  Returns the reply payload.  A handler that leaves
through a loop control (C<next>, C<last>) fails its own request.

=head2 unpack_into($payload, $offset, \@into, $at, \%errors)

As C<unpack_items>, but the values go straight into C<@into> from index
C<$at> on, and the messages of C<E> items into C<%errors> under their
index plus C<$at>.  Returns the payload's count.

=head2 error_text($error, $default = 'died')

The text of what a handler died with, for its C<E> item: a string as it
is, an object made a string by its overloading.  When that dies too, the
text says so (C<died with a CLASS object whose string form died: ...>);
an empty one is C<$default>.  It never dies, and leaves C<$@> as it was.

=head1 DIAGNOSTICS

Bytes that are not what the writer makes die with a message that starts
C<internal error: a malformed payload (...)> (or C<... item list> from
C<cut>), saying what is wrong: an unknown item type, a length that runs past
the end, fewer items than the count, bytes after the last item, a character
item that is not UTF-8.  A C<P> item that is not what the writer makes dies
with C<internal error: a malformed payload (item N, plain data: ...)>: an
unknown node, a node cut short, a count larger than its bytes, references
nested deeper than 512, a character string that is not UTF-8, a hash key or
class name that is not a string, a blessed node that is not a reference, a
value that is not a reference, bytes after its value, a key twice in a
hash.  A Storable hook that shortens the payload string
while it is read makes C<unpack_items> die with
C<internal error: the payload changed while it was read>.  Packing a value
of 4 GiB or more dies (requests) or fails its item (replies) with
C<it is N bytes long, more than the 4294967295 an item can hold>.

=head1 SEE ALSO

L<Brindlecove::ProcessPool>, L<Brindlecove::ProcessPool::Workers>, L<Storable>.

=head1 AUTHOR

The Brindlecove::ProcessPool developers,
L<https://git.brindlecove.example/processpool>.  Bugs go to
L<https://git.brindlecove.example/processpool/issues>.

=head1 COPYRIGHT AND LICENSE

Copyright 2026 the Brindlecove::ProcessPool developers.

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl 5 itself (L<perlartistic>, L<perlgpl>).

=cut
