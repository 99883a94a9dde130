import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { makeTranslator } from '../i18n';
import { DeleteDialog } from './DeleteDialog';

afterEach(cleanup);

describe('DeleteDialog', () => {
  it.each([
    ['en', false, 'Delete (3)'],
    ['en', true, 'Delete (3)'],
    ['bn', true, 'মুছুন (3)'],
  ])('%s, files too: %s', (language, tick, title) => {
    const onConfirm = vi.fn();
    const t = makeTranslator(language);
    render(<DeleteDialog t={t} count={3} onCancel={vi.fn()} onConfirm={onConfirm} />);
    expect(screen.getByRole('dialog', { name: title })).toBeTruthy();
    const box = screen.getByRole('checkbox', { name: t('alsoDeleteFile') }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    if (tick) fireEvent.click(box);
    fireEvent.click(screen.getByRole('button', { name: t('delete') }));
    expect(onConfirm).toHaveBeenCalledWith(tick);
  });

  it('Cancel and Escape close without confirming', () => {
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    render(<DeleteDialog t={makeTranslator('en')} count={1} onCancel={onCancel} onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(2);
    expect(onConfirm).not.toHaveBeenCalled();
  });
});
